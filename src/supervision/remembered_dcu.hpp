// What the notification rules know of one DCU, with wall-clock times, so that it can outlive the
// process: the monotonic clock the rules measure on starts anew with each boot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "dcu/notification.hpp"
#include "dcu/registry.hpp"

namespace ostiar::supervision {

struct RememberedDcu {
    std::string id;
    dcu::OnlineStatus state = dcu::OnlineStatus::NotSeen;
    std::vector<core::UtcTime> recent_changes;  // within the flapping window, oldest first
    bool flapping = false;
    std::optional<dcu::ChangeKind> last_kind;  // of its last change; none: it had none
    core::UtcTime last_at{};
    // Nothing about it waits to be mailed, nor was given up at the stop.
    bool told = true;

    bool operator==(const RememberedDcu&) const = default;
};

}  // namespace ostiar::supervision
