/*
 * Keeps one converted minute in the caller's cache and overwrites it whenever the UTC minute
 * differs, so calls sharing a cache must not overlap.
 */
#include "dcu/local_minute.hpp"

namespace ostiar::dcu {

access::LocalTime local_time_of(LocalMinute& cache, core::UtcTime instant) {
    const auto minute = std::chrono::floor<std::chrono::minutes>(instant);
    if (cache.utc_minute != minute) {
        cache.local = access::local_time_of(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(minute));
        cache.utc_minute = minute;
    }
    return cache.local;
}

}  // namespace ostiar::dcu
