// What the TLS layer proved about the client, read once per connection after the handshake and
// shared by every request of the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/openssl_handles.hpp"

namespace ostiar::net {

struct PeerCertificate {
    core::X509Ref certificate;  // empty when the TLS layer reported no peer certificate
    // The subject's first common name as UTF-8, read once per connection rather than per request;
    // when it cannot be read, common_name is empty and common_name_failure says why.
    std::optional<std::string> common_name;
    std::string common_name_failure;
    // The certificate's notAfter, read here once so that a request only compares it with the
    // registry's; none without a certificate or a readable time.
    std::optional<core::UtcTime> not_after;
};

// The connection hook: takes the certificate and reads its notAfter and its first common name.
// Failures are "Cannot get certificate reference" (no certificate), "Cannot get Name entry
// reference" (no CN entry) or OpenSSL's error text (the CN cannot be converted to UTF-8).
PeerCertificate make_peer_certificate(core::X509Ref certificate);

// The per-connection slot every request on the connection carries a copy of.
using PeerCertificateSlot = std::shared_ptr<const PeerCertificate>;

}  // namespace ostiar::net
