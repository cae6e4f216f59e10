#include "supervision/watchdog.hpp"

#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ostiar::supervision {

void scan_for_silent_dcus(dcu::SharedRegistry& shared, std::chrono::seconds heartbeat_timeout,
                          const core::Clock& clock) {
    std::lock_guard lock(shared.mutex);
    for (auto& [id, info] : shared.registry) {
        if (info.dcu_status == dcu::OnlineStatus::Down) {
            continue;
        }
        // Measured on the monotonic clock: a wall clock stepped by NTP must neither hide a dead
        // DCU nor declare a live one down.
        const core::MonotonicTime now = clock.monotonic();
        if (now - info.last_seen_monotonic <= heartbeat_timeout) {
            continue;
        }
        dcu::DcuChange change = dcu::describe_change(info, dcu::ChangeKind::Down, clock.utc(), now);
        info.dcu_status = dcu::OnlineStatus::Down;
        std::string text = fmt::format("ACU {} is DOWN", info.dcu_config.id_string);
        spdlog::error(text);
        dcu::notify(shared.notifications, std::move(text), std::move(change));
    }
}

void run_watchdog(dcu::SharedRegistryHandle shared, std::chrono::seconds heartbeat_timeout) {
    for (;;) {
        std::this_thread::sleep_for(watchdog_period);
        scan_for_silent_dcus(*shared, heartbeat_timeout, core::system_clock());
    }
}

}  // namespace ostiar::supervision
