/*
 * Turns the end of a TLS handshake into counts and, for a failure, a log call and a remembered
 * entry. Errors and timeouts differ only in where their cause comes from; both then go through one
 * function that builds the failure from that cause and from what the stream can still tell about
 * the peer.
 */
#include "net/handshake_outcome.hpp"

#include <chrono>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/clock.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/refused_handshake_log.hpp"
#include "net/tls/handshake_failure.hpp"
#include "net/tls/recent_handshake_failures.hpp"
#include "net/tls/tls_socket.hpp"

namespace ostiar::net {

namespace {

void record(TlsSocket& stream, HandshakeFailureCause cause) {
    HandshakeFailure failure{
        .time = std::chrono::system_clock::now(),
        .peer_address = peer_address_of(stream),
        .kind = cause.kind,
        .reason = std::move(cause.reason),
        .common_name = rejected_common_name(stream.native_handle()),
    };
    // Its line, if any, is queued before it is counted: whoever sees the count finds the line
    // ahead of any line logged after that.
    log_refused_handshake(failure, core::system_clock().monotonic());
    count_handshake_failed(failure.kind);
    // Comes last because the move gives failure away, and both calls above still read it.
    remember_handshake_failure(std::move(failure));
}

}  // namespace

void record_handshake_failure(TlsSocket& stream, const boost::system::error_code& error) {
    SSL* ssl = stream.native_handle();
    // Without an SSL object there is no verify result to ask for, so X509_V_OK is passed and the
    // error alone has to tell the cause.
    record(stream, classify_handshake_failure(
                       ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK, error));
}

void record_handshake_timeout(TlsSocket& stream) {
    record(stream, {HandshakeFailureKind::timeout, "handshake timed out"});
}

void record_handshake_success() {
    count_handshake_completed();
}

}  // namespace ostiar::net
