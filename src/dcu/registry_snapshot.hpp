// A copy of the registry for the status, taken under the registry mutex and read without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/socket_address.hpp"
#include "dcu/registry.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::dcu {

struct DcuSnapshot {
    std::string id;
    OnlineStatus status = OnlineStatus::NotSeen;
    core::UtcTime last_seen;
    core::MonotonicTime last_seen_monotonic;
    std::uint16_t door_timeout = 0;
    std::optional<core::SocketAddressV4> last_address;
    bool notify = true;
    bool heard = false;  // a heartbeat came since the start: last_seen is its time
    std::optional<core::UtcTime> certificate_expiry{};
    std::optional<core::UtcTime> maintenance_until{};  // as set; it may have passed
};

// Every entry, those named by shared.order first in that order, then any others by id. Holds the
// mutex only while copying.
std::vector<DcuSnapshot> take_snapshot(SharedRegistry& shared);

}  // namespace ostiar::dcu
