// The state file's contents: what the service knew of each DCU when it last wrote it, so that a
// restart neither forgets a door that is down nor mails again what was already told. Kept apart
// from the audit trail: that trail is optional and may live in another database, and the state
// must be readable at every start without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "dcu/notification.hpp"
#include "dcu/registry.hpp"

namespace ostiar::supervision {

// The format's name and version in the file; a file with others is refused whole.
inline constexpr std::string_view state_format = "ostiar-state";
inline constexpr int state_version = 1;

struct SavedDcu {
    std::string id;
    dcu::OnlineStatus state = dcu::OnlineStatus::NotSeen;
    std::optional<core::UtcTime> last_heartbeat;  // none: never heard
    // Nothing about its last change waited to be mailed, nor was given up at the stop.
    bool told = true;
    std::optional<core::UtcTime> maintenance_until;
    // The notification rules' memory: its last change, and the changes that count toward
    // flapping.
    std::optional<dcu::ChangeKind> last_change;
    core::UtcTime last_change_at{};
    bool flapping = false;
    std::vector<core::UtcTime> recent_changes;

    bool operator==(const SavedDcu&) const = default;
};

struct SavedState {
    std::string host;  // the host that wrote it
    std::vector<SavedDcu> dcus;

    bool operator==(const SavedState&) const = default;
};

// Why a state file was not taken; the whole file is then ignored.
struct StateProblem {
    std::string message;
};

// JSON: a head with format, version and host, then one DCU per line.
std::string encode_state(const SavedState& state);

// The file's text as written on `host`. A file of another format, version or host, or one that
// is not whole, is a problem, never a part of a state.
std::variant<SavedState, StateProblem> decode_state(std::string_view text, std::string_view host);

}  // namespace ostiar::supervision
