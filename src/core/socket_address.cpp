/*
 * Converts IPv4 addresses and ports between text, octets and a single integer. Parsing is strict
 * and reports malformed input as an empty optional: the socket address parser splits off the port,
 * leaves the rest to the address parser and fails if either half does.
 */
#include "core/socket_address.hpp"

#include <fmt/format.h>

namespace ostiar::core {

std::string SocketAddressV4::ip_text() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string SocketAddressV4::to_string() const {
    return fmt::format("{}:{}", ip_text(), port);
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> octets{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less.
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        // A digit still waiting here is a fourth one, so 1234.0.0.1 fails, as do an empty part and
        // 256.
        if (pos == start || value > 255 || (pos < text.size() && is_digit(text[pos]))) {
            return std::nullopt;
        }
        octets[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return octets;
}

std::optional<SocketAddressV4> parse_socket_address_v4(std::string_view text) {
    // Any earlier colon stays in the address half, where parse_ipv4 refuses it.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto octets = parse_ipv4(text.substr(0, colon));
    auto port_text = text.substr(colon + 1);
    // Five digits reach at most 99999, so the sum cannot overflow before the range check; 00080
    // reads as 80.
    if (!octets || port_text.empty() || port_text.size() > 5) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (char c : port_text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) {
        return std::nullopt;
    }
    return SocketAddressV4{*octets, static_cast<std::uint16_t>(port)};
}

std::uint32_t ipv4_number(const std::array<std::uint8_t, 4>& octets) {
    // Widened first: a bare octet promotes to signed int, where 128 or more shifted by 24 reaches
    // the sign bit.
    return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
           std::uint32_t{octets[2]} << 8 | std::uint32_t{octets[3]};
}

}  // namespace ostiar::core
