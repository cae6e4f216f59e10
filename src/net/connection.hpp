// What a connection carries from its handshake into its HTTP session.
#pragma once

#include <optional>

#include "net/http/http_message.hpp"
#include "net/tls/tls_socket.hpp"
#include "net/worker.hpp"

namespace ostiar::net {

// Counts an open connection on its worker, and against its source address, until destroyed;
// moves from handshake to session.
class ConnectionToken {
  public:
    ConnectionToken(Worker& worker, AdmissionLedger::Claim claim)
        : worker_(&worker), claim_(std::move(claim)) {}
    ConnectionToken(ConnectionToken&& other) noexcept
        : worker_(std::exchange(other.worker_, nullptr)), claim_(std::move(other.claim_)) {}
    ConnectionToken& operator=(ConnectionToken&&) = delete;
    // The worker's count falls before the claim is released (a member, destroyed after this
    // body): the release wakes an accept loop paused for room, which then finds the worker's
    // room already given back.
    ~ConnectionToken() {
        if (worker_ != nullptr) {
            worker_->connection_closed();
        }
    }

  private:
    Worker* worker_;
    AdmissionLedger::Claim claim_;
};

// What every request of a connection carries: the certificate slot and the peer address.
struct ConnectionFacts {
    PeerCertificateSlot peer_certificate;
    std::optional<core::SocketAddressV4> peer_address;
};

void start_http1_session(Worker& worker, TlsSocket stream, ConnectionToken token,
                         ConnectionFacts facts);
void start_http2_session(Worker& worker, TlsSocket stream, ConnectionToken token,
                         ConnectionFacts facts);

}  // namespace ostiar::net
