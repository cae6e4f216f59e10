/*
 * Verifies an open connection's client certificate again, against the TLS context it is given, and
 * turns the verdict into keep or close. The certificate comes from the connection's facts, the
 * chain from the live SSL object. A refusal is counted and logged here, but ending the connection
 * is left to the caller, who learns of it from the false returned.
 */
#include "net/connection_recheck.hpp"

#include <cassert>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/log_text.hpp"
#include "net/connection.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/tls/peer_recheck.hpp"
#include "net/tls/session_resumption.hpp"

namespace ostiar::net {

namespace {

std::string_view reason_text(RecheckVerdict verdict) {
    switch (verdict) {
        case RecheckVerdict::revoked:
            return "is revoked by the reloaded revocation list";
        case RecheckVerdict::issuer_revoked:
            return "is issued by a CA that the reloaded revocation list revokes";
        case RecheckVerdict::unknown_ca:
            return "is not issued by the reloaded CA";
        // With no default label, a compiler that checks enum switches can point out a new verdict
        // that has no text.
        case RecheckVerdict::kept:
            break;
    }
    assert(false);  // a kept connection is not reported
    return "";
}

}  // namespace

bool keeps_connection(SSL_CTX* context, SSL* connection, const ConnectionFacts& facts) {
    const PeerCertificate* peer = facts.peer_certificate.get();
    if (peer == nullptr || !peer->certificate) {
        return true;  // nothing was verified, so nothing is verified again
    }
    const RecheckVerdict verdict = recheck_verdict(verify_client_certificate(
        context, peer->certificate.get(), client_certificate_chain(connection)));
    if (verdict == RecheckVerdict::kept) {
        return true;
    }
    // From here on peer and its certificate are known to be present; only the common name and the
    // peer address may still be missing.
    count_connection_closed_on_reload();
    spdlog::warn("Connection from {} closed: its certificate {} {}",
                 facts.peer_address ? facts.peer_address->to_string() : "an unknown address",
                 core::LogText{peer->common_name ? std::string_view(*peer->common_name)
                                                 : std::string_view("without a common name")},
                 reason_text(verdict));
    return false;
}

}  // namespace ostiar::net
