// Whether an IPv4 address is one of this host's own, as the interfaces have them now. A standby
// pair moves the service address between two hosts; the one that holds it serves the DCUs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostiar::net {

// True when an interface has the address, or for 0.0.0.0 (a listener on every address serves
// whatever address it is reached on). None when the interfaces cannot be read.
std::optional<bool> is_host_address(const std::array<std::uint8_t, 4>& address);

// The line start-up adds when the service address cannot be bound because the host does not have
// it (`ip_text` as dotted decimal): the standby's way to listen on it.
std::string not_host_address_line(std::string_view ip_text);

}  // namespace ostiar::net
