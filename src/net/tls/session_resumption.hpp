// TLS 1.2 session resumption by ticket: the ticket carries the session (with the client's
// certificate) sealed under the keys of session_ticket_keys.hpp, so that any host holding the keys
// resumes it; the host that sealed it may also keep the session itself (ticket_sessions.hpp). A
// resumption re-verifies the client's certificate and the chain it sent above it against the CA and
// the revocation lists of the context in force (all but the signatures, when its CA is the one that
// verified them at the full handshake): a DCU revoked since its full handshake does not
// resume, it makes a full handshake, which refuses it as any revoked DCU is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/openssl_handles.hpp"
#include "net/tls/session_ticket_keys.hpp"
#include "net/tls/ticket_sessions.hpp"

namespace ostiar::net {

// Sealed into each ticket beside the session, which keeps the client's own certificate only: the
// SHA-256 of the trust anchor its full handshake verified it up to (zeros when unknown), then the
// chain the client sent above it, as encoded here: its DER certificates, one after another.
std::string encode_certificate_chain(STACK_OF(X509) * chain);
// The certificates (an empty stack for none); none when `encoded` is not such a sequence.
std::optional<core::X509StackPtr> decode_certificate_chain(std::string_view encoded);

// Issues tickets on `context` and resumes sessions from them. Every context the service builds
// takes the same `keys` (and `sessions`), so that a reload breaks no resumption. With `sessions`,
// the session of each ticket sealed is kept there, and a ticket whose session is kept resumes it
// without being opened.
void enable_session_resumption(SSL_CTX* context, std::shared_ptr<SessionTicketKeys> keys,
                               std::shared_ptr<TicketSessions> sessions = nullptr);

// The chain the client sent above its certificate: from its handshake, or for a resumed session,
// from its ticket. Null when it sent none.
STACK_OF(X509) * client_certificate_chain(SSL* connection);

}  // namespace ostiar::net
