// How long each DCU was Down in a period, from the trail's state changes. Only time in which this
// host served counts: a standby host sees every DCU go silent, and that is no outage. Neither
// counts time in which the service was stopped, nor the time after a start before a DCU's next
// Down (a start forgets every DCU's state until it is seen again).
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "audit/row_fields.hpp"
#include "core/clock.hpp"

namespace ostiar::audit {

struct DcuDowntime {
    std::string dcu;
    std::chrono::milliseconds down{0};
    // Stretches of counted Down time: begun in the period, or under way when it began.
    std::size_t outages = 0;

    bool operator==(const DcuDowntime&) const = default;
};

// `rows`: the dcu and lifecycle rows before `until`, oldest first (downtime_query). The DCUs
// that were Down for some of [since, until), longest first.
std::vector<DcuDowntime> downtime(std::span<const RowFields> rows, core::UtcTime since,
                                  core::UtcTime until);

}  // namespace ostiar::audit
