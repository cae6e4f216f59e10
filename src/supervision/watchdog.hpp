// Notices DCUs whose heartbeats have stopped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::supervision {

inline constexpr std::chrono::seconds watchdog_period{30};

// What a host of a standby pair adds to the scan: whether it serves the shared address now, and
// its name for the event that tells all its DCUs lost at once (silence_together.hpp).
struct SharedAddressWatch {
    std::function<bool()> serving_shared;  // none: a single host
    std::string host;
};

// One scan under the registry mutex: every DCU that is not Down and has been silent for strictly
// longer than the timeout becomes Down, with the error line "ACU {} is DOWN" and a notification of
// the same text. On a host serving a shared address, DCUs that were Up and fell silent together
// are told as one error line and one notification, "<host> lost all N DCUs at once: ...", after
// their own notifications, which are marked lost_together (tracked, not mailed); their DOWN
// lines are logged all the same.
void scan_for_silent_dcus(dcu::SharedRegistry& shared, std::chrono::seconds heartbeat_timeout,
                          const core::Clock& clock, const SharedAddressWatch& pair = {});

// The watchdog thread: sleep one period, scan, forever.
[[noreturn]] void run_watchdog(dcu::SharedRegistryHandle shared,
                               std::chrono::seconds heartbeat_timeout,
                               SharedAddressWatch pair = {});

}  // namespace ostiar::supervision
