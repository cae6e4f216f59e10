// A clock that tests move by hand.
#pragma once

#include <chrono>

#include "core/clock.hpp"

namespace ostiar::testing {

struct FakeClock {
    UtcTime utc_now = UtcTime(std::chrono::seconds(1'772'719'402));  // 2026-03-05T14:03:22Z
    MonotonicTime monotonic_now = MonotonicTime(std::chrono::hours(1));

    void advance(std::chrono::nanoseconds step) {
        utc_now += step;
        monotonic_now += step;
    }

    Clock clock() {
        return Clock{[this] { return utc_now; }, [this] { return monotonic_now; }};
    }
};

}  // namespace ostiar::testing
