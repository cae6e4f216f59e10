// Notices DCUs whose heartbeats have stopped.
#pragma once

#include <chrono>

#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::supervision {

inline constexpr std::chrono::seconds watchdog_period{30};

// One scan under the registry mutex: every DCU that is not Down and has been silent for strictly
// longer than the timeout becomes Down, with the error line "ACU {} is DOWN" and a notification of
// the same text.
void scan_for_silent_dcus(dcu::SharedRegistry& shared, std::chrono::seconds heartbeat_timeout,
                          const core::Clock& clock);

// The watchdog thread: sleep one period, scan, forever.
[[noreturn]] void run_watchdog(dcu::SharedRegistryHandle shared,
                               std::chrono::seconds heartbeat_timeout);

}  // namespace ostiar::supervision
