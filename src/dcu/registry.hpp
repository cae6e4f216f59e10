// The registry of configured DCUs: configuration as applied, liveness and last heartbeat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "dcu/notification.hpp"

namespace ostiar::dcu {

enum class OnlineStatus { Up, Down, NotSeen };

struct DcuInfo {
    core::DcuConfig dcu_config;  // door_timeout always present here
    OnlineStatus dcu_status = OnlineStatus::NotSeen;
    core::UtcTime last_seen;  // shown to people
    // When last_seen was taken, on the monotonic clock: silence is measured on this one so that a
    // stepped wall clock neither hides a dead DCU nor declares a live one down.
    core::MonotonicTime last_seen_monotonic;
    // The source address of the DCU's last identified request, shown in the status.
    std::optional<core::SocketAddressV4> last_address{};
    // The notAfter of the client certificate of the DCU's last identified request that had one.
    std::optional<core::UtcTime> certificate_expiry{};
    // Whether a heartbeat came since the start: until then last_seen is the time of the build.
    bool heard = false;
    // Set by an operator: until then the DCU is served and tracked, but its changes are not
    // mailed. A time passed is the same as none.
    std::optional<core::UtcTime> maintenance_until{};
};

// Keyed by id_string, compared byte for byte. The set of keys never changes after the build.
using DcuRegistry = std::unordered_map<std::string, DcuInfo>;

// The distinct id_strings of dcu_list in the order they are first listed: the order in which the
// status shows the registry.
std::vector<std::string> configuration_order(const core::SystemConfig& config);

// One entry per distinct id_string of dcu_list (the later of two equal ids wins), NotSeen,
// last_seen read anew for each entry, door_timeout resolved against the global one.
DcuRegistry get_dcu_config(const core::SystemConfig& config,
                           const core::Clock& clock = core::system_clock());

// A heartbeat from the DCU: last_seen (both clocks) becomes now and the status Up. True when the
// DCU was NotSeen or Down, i.e. it has just come up.
bool record_heartbeat(DcuInfo& info, const core::Clock& clock);

// The change the DCU is about to make, described from its entry before it: when, the last
// heartbeat, how long it was silent (Down) or away (Up) until `now`, and whether it is in
// maintenance then.
DcuChange describe_change(const DcuInfo& before, ChangeKind kind, core::UtcTime now_utc,
                          core::MonotonicTime now_monotonic);

// Notes the certificate's notAfter of an identified request; stores only when it changed, as it
// comes with every request and rarely differs.
void record_certificate_expiry(DcuInfo& info, std::optional<core::UtcTime> not_after);

// Whether the DCU is in maintenance at `now`.
bool in_maintenance(const DcuInfo& info, core::UtcTime now);

std::string_view to_string(OnlineStatus status);

// DcuInfo { dcu_config: DcuConfig { id_string: "door-1", door_timeout: Some(5) }, dcu_status:
// NotSeen, last_seen: 2026-03-05T14:03:22.5Z }
std::string render(const DcuInfo& info);
// The same, appended to `out`.
void append_render(fmt::memory_buffer& out, const DcuInfo& info);

// 2026-03-05T14:03:22Z, with .mmm, .uuuuuu or .nnnnnnnnn when the fraction needs it.
std::string render_utc(core::UtcTime time);
void append_utc(fmt::memory_buffer& out, core::UtcTime time);

}  // namespace ostiar::dcu
