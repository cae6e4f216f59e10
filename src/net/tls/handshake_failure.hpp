// Why a TLS handshake failed, as the status shows it: a reason class for the metrics and the text
// OpenSSL gives, with the name of the certificate it rejected. Failed handshakes are counted and
// the latest kept for the status; they reach the system log only when the configuration asks
// (refused_handshake_log.hpp); handshake_outcome.hpp records them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/system/error_code.hpp>

#include "core/clock.hpp"
#include "core/socket_address.hpp"

namespace ostiar::net {

enum class HandshakeFailureKind {
    no_certificate,
    unknown_ca,
    expired,
    not_yet_valid,  // a notBefore in the future: a clock fault on one side, or an early renewal
    revoked,
    protocol_or_cipher,
    timeout,
    other,
};
inline constexpr std::size_t handshake_failure_kinds = 8;

// "no_certificate", "unknown_ca", ...: the metric label.
std::string_view to_string(HandshakeFailureKind kind);

struct HandshakeFailureCause {
    HandshakeFailureKind kind = HandshakeFailureKind::other;
    std::string reason;  // OpenSSL's verify error or error reason text, else the error's message
};

// From the connection's verify result (X509_V_OK when no certificate was verified) and the error
// the handshake ended with.
HandshakeFailureCause classify_handshake_failure(long verify_result,
                                                 const boost::system::error_code& error);

struct HandshakeFailure {
    core::UtcTime time;
    std::optional<core::SocketAddressV4> peer_address;
    HandshakeFailureKind kind = HandshakeFailureKind::other;
    std::string reason;
    std::optional<std::string> common_name;  // of the certificate presented, if any
};

// The verify callback of the TLS context: changes no verdict, but keeps the certificate that
// verification rejected with its connection, so that the failure can name it.
int keep_rejected_certificate(int preverify_ok, X509_STORE_CTX* store);

// The common name of the certificate that verification rejected on this connection, if it kept
// one (keep_rejected_certificate).
std::optional<std::string> rejected_common_name(SSL* ssl);

}  // namespace ostiar::net
