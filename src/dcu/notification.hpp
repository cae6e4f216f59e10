// The message from the places that see a DCU change state to the mail notifier.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace ostiar::dcu {

enum class ChangeKind { Up, Down };

// One change of a DCU's state as the notifier needs it to group, suppress and describe it.
struct DcuChange {
    std::string id;
    ChangeKind kind = ChangeKind::Up;
    core::UtcTime at{};                           // shown
    core::MonotonicTime at_monotonic{};           // windows and flapping are measured on this
    std::optional<core::UtcTime> last_heartbeat;  // before this change; none: never heard
    // Down: how long the DCU had been silent. Up: how long it had been away (since its previous
    // heartbeat, or since the start when it had none).
    std::chrono::nanoseconds silent_or_away{0};
    // An operator put the DCU into maintenance: the change is logged, not mailed.
    bool in_maintenance = false;
    // Lost with every other Up DCU in one watchdog scan on a shared address: one event tells
    // them all (most likely another host serves them now), so the change is tracked, not mailed.
    bool lost_together = false;

    bool operator==(const DcuChange&) const = default;
};

struct Notification {
    std::string subject;
    std::string body;
    // Empty id: a message with no change behind it (the texts alone are mailed).
    DcuChange change{};

    bool operator==(const Notification&) const = default;
};

}  // namespace ostiar::dcu
