// The local time a card decision is made at, converted once a minute: localtime_r takes the C
// library's zone lock, and every card request needs the local date and minute.
#pragma once

#include <chrono>
#include <optional>

#include "access/local_time.hpp"
#include "core/clock.hpp"

namespace ostiar::dcu {

// The last conversion. A zone's offsets and changes fall on whole minutes of UTC, so every
// instant of one UTC minute has the same local date and minute.
struct LocalMinute {
    std::optional<std::chrono::sys_time<std::chrono::minutes>> utc_minute;
    access::LocalTime local;
};

// The local time of `instant`, from `cache` when it holds the same UTC minute.
access::LocalTime local_time_of(LocalMinute& cache, core::UtcTime instant);

}  // namespace ostiar::dcu
