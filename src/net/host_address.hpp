// Whether an IPv4 address is one of this host's own, as the interfaces have them now. A standby
// pair moves the service address between two hosts; the one that holds it serves the DCUs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace ostiar::net {

// True when an interface has the address, or for 0.0.0.0 (a listener on every address serves
// whatever address it is reached on). None when the interfaces cannot be read.
std::optional<bool> is_host_address(const std::array<std::uint8_t, 4>& address);

}  // namespace ostiar::net
