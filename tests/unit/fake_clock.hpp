// A clock that tests move by hand.
#pragma once

#include <chrono>

#include "core/clock.hpp"

namespace ostiar::testing {

struct FakeClock {
    core::UtcTime utc_now =
        core::UtcTime(std::chrono::seconds(1'772'719'402));  // 2026-03-05T14:03:22Z
    core::MonotonicTime monotonic_now = core::MonotonicTime(std::chrono::hours(1));

    void advance(std::chrono::nanoseconds step) {
        utc_now += step;
        monotonic_now += step;
    }

    // The returned Clock reads this object through a pointer, so it follows later calls of
    // advance, and the FakeClock must outlive it and stay where it is.
    core::Clock clock() {
        return core::Clock{[this] { return utc_now; }, [this] { return monotonic_now; }};
    }
};

}  // namespace ostiar::testing
