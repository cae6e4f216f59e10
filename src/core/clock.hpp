// Time sources, injected so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <functional>

namespace ostiar::core {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonotonicTime = std::chrono::steady_clock::time_point;

struct Clock {
    // Wall-clock UTC: what is shown and sent to DCUs.
    std::function<UtcTime()> utc;
    // Never stepped: what elapsed times are measured on.
    std::function<MonotonicTime()> monotonic;
};

// The host's clocks.
const Clock& system_clock();

}  // namespace ostiar::core
