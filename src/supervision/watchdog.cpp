#include "supervision/watchdog.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "supervision/silence_together.hpp"

namespace ostiar::supervision {

namespace {

// How long each Up DCU has been silent at `now`.
std::vector<std::chrono::nanoseconds> silences_of_up_dcus(const dcu::DcuRegistry& registry,
                                                          core::MonotonicTime now) {
    std::vector<std::chrono::nanoseconds> silences;
    for (const auto& [id, info] : registry) {
        if (info.dcu_status == dcu::OnlineStatus::Up) {
            silences.push_back(now - info.last_seen_monotonic);
        }
    }
    return silences;
}

}  // namespace

void scan_for_silent_dcus(dcu::SharedRegistry& shared, std::chrono::seconds heartbeat_timeout,
                          const core::Clock& clock, const SharedAddressWatch& pair) {
    // Asked before the lock: the answer may read a file.
    const bool serving_shared = pair.serving_shared && pair.serving_shared();
    std::lock_guard lock(shared.mutex);
    // Measured on the monotonic clock: a wall clock stepped by NTP must neither hide a dead
    // DCU nor declare a live one down.
    const core::MonotonicTime now = clock.monotonic();
    const SilenceVerdict verdict =
        judge_silence(silences_of_up_dcus(shared.registry, now), heartbeat_timeout, serving_shared);
    std::size_t lost_together = 0;
    for (auto& [id, info] : shared.registry) {
        if (info.dcu_status == dcu::OnlineStatus::Down) {
            continue;
        }
        if (now - info.last_seen_monotonic <= heartbeat_timeout) {
            continue;
        }
        const bool was_up = info.dcu_status == dcu::OnlineStatus::Up;
        if (was_up && verdict == SilenceVerdict::wait) {
            continue;  // the next scan tells whether the others follow
        }
        dcu::DcuChange change = dcu::describe_change(info, dcu::ChangeKind::Down, clock.utc(), now);
        info.dcu_status = dcu::OnlineStatus::Down;
        std::string text = fmt::format("ACU {} is DOWN", info.dcu_config.id_string);
        spdlog::error(text);
        if (was_up && verdict == SilenceVerdict::together) {
            // Still handed on, for the trail and the notifier's states; not mailed.
            change.lost_together = true;
            ++lost_together;
        }
        dcu::notify(shared.notifications, std::move(text), std::move(change));
    }
    if (lost_together > 0) {
        std::string text = lost_all_text(pair.host, lost_together);
        spdlog::error(text);
        dcu::notify(shared.notifications, std::move(text));
    }
}

void run_watchdog(dcu::SharedRegistryHandle shared, std::chrono::seconds heartbeat_timeout,
                  SharedAddressWatch pair) {
    for (;;) {
        std::this_thread::sleep_for(watchdog_period);
        scan_for_silent_dcus(*shared, heartbeat_timeout, core::system_clock(), pair);
    }
}

}  // namespace ostiar::supervision
