// A client certificate verified again after its handshake, as a handshake with the context in
// force would verify it: an open connection's when a TLS context replaces the one it was made
// with (connection_recheck.hpp), so that a revoked or no longer trusted client does not stay
// connected on keep-alive, and a resumed session's (session_resumption.hpp).
#pragma once

#include <array>
#include <optional>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ostiar::net {

enum class RecheckVerdict {
    kept,
    revoked,         // by the context's revocation lists
    issuer_revoked,  // an intermediate CA of its chain is revoked by them
    unknown_ca,      // the certificate no longer chains to the context's CA
};

struct ClientVerification {
    long result = X509_V_OK;
    int depth = 0;  // of the failed link: 0 the client's own certificate, 1 its issuer, ...
};

// Verifies `certificate` (with the `chain` the client sent above it, or none) with the context's
// client certificate store, its verification parameters and its verify callback: the revocation
// flags and the tolerance of stale revocation lists are the handshake's own. Returns the
// verification result, X509_V_OK when it passes, and where in the chain it failed.
ClientVerification verify_client_certificate(SSL_CTX* context, X509* certificate,
                                             STACK_OF(X509) * chain);

// The SHA-256 of a certificate's DER: names the trust anchor a client was verified up to.
using AnchorDigest = std::array<unsigned char, 32>;
std::optional<AnchorDigest> certificate_digest(X509* certificate);

// As verify_client_certificate, for a client whose certificate and `chain` were verified up to the
// trust anchor `verified_anchor` before (at its full handshake, under the seal of a ticket that
// carries them). When the chain built now ends at that same anchor, its signatures are the ones
// already verified and are not verified again; the revocation lists, the validity periods and all
// else are checked as a handshake checks them. Under any other anchor (the CA changed), the whole
// verification.
ClientVerification verify_resumed_client_certificate(SSL_CTX* context, X509* certificate,
                                                     STACK_OF(X509) * chain,
                                                     const AnchorDigest& verified_anchor);

// Only a revocation or a lost chain closes an open connection. Other faults (a certificate that
// expired since its handshake) are not what a new context changes: such a connection is kept, as
// it would be without the replacement, and its next handshake is refused.
RecheckVerdict recheck_verdict(const ClientVerification& verification);

}  // namespace ostiar::net
