// Who is calling: the DCU id from the client certificate's common name "<id>@<ipv4>", accepted
// only when the address part is the connection's own source address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"
#include "core/socket_address.hpp"

namespace ostiar::dcu {

// What the connection proved about the caller: the client certificate's first common name, or why
// it could not be read, and the connection's source address when it is known.
struct CallerCredentials {
    std::optional<std::string_view> common_name;
    std::string_view common_name_failure;  // when common_name is empty
    std::optional<core::SocketAddressV4> peer_address;
    std::optional<core::UtcTime> certificate_expiry;  // the client certificate's notAfter
};

// Why the certificate could not be read, when the connection kept no record of it at all.
inline constexpr std::string_view no_certificate_record = "No request extension";

// The identified DCU of one request. The id may be empty; the endpoints decide whether it is
// configured.
struct Authorized {
    std::string id;
    std::optional<core::SocketAddressV4> address{};     // where the request came from
    std::optional<core::UtcTime> certificate_expiry{};  // its client certificate's notAfter
};

enum class IdentityRefusalKind {
    unreadable,     // the certificate or the connection could not be read; message says what
    wrong_address,  // the certificate names another address; message empty
};

struct IdentityRefusal {
    IdentityRefusalKind kind = IdentityRefusalKind::unreadable;
    std::string message;
};

// Takes no lock. Writes its own debug and error lines.
std::variant<Authorized, IdentityRefusal> identify(const CallerCredentials& caller);

}  // namespace ostiar::dcu
