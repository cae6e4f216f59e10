// The times an operator types for a period, read in the host's local time zone (the zone of the
// log lines), and the local times the tool prints.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"

namespace ostiar::audit {

enum class Bound { since, until };

struct TimeBoundError {
    std::string message;
};

// One of:
//   7d, 12h, 30m, 2w      that long before `now`
//   today, yesterday      the day's start (since) or its end (until)
//   2027-01-05            the day's start (since) or its end (until): --until names the last day
//   2027-01               the month's start (since) or its end (until)
//   2027-01-05 08:30[:15] that moment ('T' may stand for the space)
std::variant<core::UtcTime, TimeBoundError> parse_time_bound(std::string_view text, Bound bound,
                                                             core::UtcTime now);

// "2027-01-05 09:12:33.120", local time.
std::string local_text(core::UtcTime time);
// "2027-01-05T09:12:33.120+01:00", local time with its offset.
std::string local_iso_text(core::UtcTime time);

}  // namespace ostiar::audit
