// An IPv4 address with a port, kept free of any socket library so the domain code can use it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostiar::core {

struct SocketAddressV4 {
    std::array<std::uint8_t, 4> octets{};
    std::uint16_t port = 0;

    bool operator==(const SocketAddressV4&) const = default;
    std::string ip_text() const;
    std::string to_string() const;  // "a.b.c.d:port"
};

// Exactly four dotted decimal parts of one to three digits each, at most 255 (a leading zero is
// allowed, so 010 reads as 10). Written by hand because inet_pton refuses those leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// The address as one number in host order (127.0.0.1 is 0x7F000001): a key for tables of peers.
std::uint32_t ipv4_number(const std::array<std::uint8_t, 4>& octets);

// "a.b.c.d:port" with nothing before or after.
std::optional<SocketAddressV4> parse_socket_address_v4(std::string_view text);

}  // namespace ostiar::core
