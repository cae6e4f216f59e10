/*
 * Serves the host's clocks from one Clock built on the first call, wall time being cast to
 * UtcTime's nanoseconds.
 */
#include "core/clock.hpp"

namespace ostiar::core {

const Clock& system_clock() {
    static const Clock clock{
        [] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now());
        },
        [] { return std::chrono::steady_clock::now(); },
    };
    return clock;
}

}  // namespace ostiar::core
