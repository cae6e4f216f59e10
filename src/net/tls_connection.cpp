// From an accepted socket to an HTTP session: the TLS handshake, the negotiated protocol and the
// connection hook that takes the client certificate once.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "net/connection.hpp"
#include "net/handshake_outcome.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/tls/handshake_failure.hpp"

namespace ostiar::net {

namespace {

// A time limit of the admission table (its rows count them in ms).
std::chrono::milliseconds time_limit(const Worker& worker, AdmissionRule rule) {
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(worker.admission().limit(rule)));
}

class TlsHandshake : public std::enable_shared_from_this<TlsHandshake>, public PendingHandshake {
  public:
    TlsHandshake(Worker& worker, boost::asio::ip::tcp::socket socket, AdmissionLedger::Claim claim)
        : worker_(worker),
          stream_(std::move(socket), worker.tls()),
          token_(worker, std::move(claim)),
          timer_(worker.io()) {}
    ~TlsHandshake() override { begun(); }

    // Until the client's first bytes (its ClientHello) arrive the connection holds no handshake
    // slot, only its descriptor, and that for a short time.
    void start() {
        if (!stream_.valid()) {
            return;
        }
        if (worker_.stopping()) {
            stream_.close();  // handed over as the stop began
            return;
        }
        worker_.add_pending(this);
        pending_ = true;
        close_after(time_limit(worker_, AdmissionRule::first_bytes), Phase::first_bytes);
        stream_.socket().async_wait(
            boost::asio::ip::tcp::socket::wait_read,
            [self = shared_from_this()](const boost::system::error_code& error) {
                self->on_first_bytes(error);
            });
    }

    // The worker is stopping: the connection waits for its first bytes or for a slot.
    void close() override {
        auto self = shared_from_this();  // the slot's entry may hold the last reference
        begun();
        stop_timer();
        worker_.handshakes().leave(slot_);
        stream_.close();
    }

  private:
    enum class Phase { first_bytes, handshake };

    // No longer pending: its handshake begins, or it ends before.
    void begun() {
        if (pending_) {
            pending_ = false;
            worker_.remove_pending(this);
        }
    }

    // The limits measure the client, not this worker: a limit that passes while the client's
    // bytes wait unread (the worker was busy) does not end the connection, as long as its
    // handshake runs. The wait for a slot is bounded all the same: the handshake limit counts
    // from the first bytes. A connection that stays silent is no failed handshake (scanners, idle
    // probes): only one whose handshake overran its limit is counted as timed out.
    void close_after(std::chrono::milliseconds limit, Phase phase) {
        const std::uint64_t number = ++timer_number_;
        timer_.expires_after(limit);
        timer_.async_wait([weak = weak_from_this(), limit, phase,
                           number](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error || number != self->timer_number_) {
                return;  // gone, cancelled, or replaced by a later phase's limit
            }
            if (phase == Phase::first_bytes) {
                if (!self->stream_.peer_bytes_waiting()) {
                    count_connection_refused(AdmissionRule::first_bytes);
                    self->stream_.close();  // silent too long: the connection ends
                }
                return;  // else the first bytes are in: their handler runs next
            }
            if (self->worker_.handshakes().outlasts_limit(self->slot_)) {
                self->close_after(limit, phase);
                return;
            }
            self->end_handshake(AdmissionRule::handshake_limit);
        });
    }

    // Too slow (a handshake failure, counted as timed out), or stalled while a newcomer needed
    // its place (a refusal of its own).
    void end_handshake(AdmissionRule rule) {
        if (timed_out_) {
            return;
        }
        count_connection_refused(rule);
        if (rule == AdmissionRule::handshake_limit) {
            record_handshake_timeout(stream_);
        }
        timed_out_ = true;
        stream_.close();
    }

    void stop_timer() {
        ++timer_number_;
        timer_.cancel();
    }

    void on_first_bytes(const boost::system::error_code& error) {
        if (error || !stream_.socket().is_open()) {
            return;  // closed by its first-byte limit, or by the worker's stop
        }
        close_after(time_limit(worker_, AdmissionRule::handshake_limit), Phase::handshake);
        boost::system::error_code peer_error;
        const auto peer = stream_.socket().remote_endpoint(peer_error);
        if (peer_error) {
            stream_.close();  // gone already
            return;
        }
        // The entry holds the connection while it waits; the other functions run only while the
        // entry lives.
        auto slot = worker_.handshakes().enter(HandshakeSlots::Contender{
            .address = peer.address().to_v4().to_uint(),
            .start = [self = shared_from_this()] { return self->handshake(); },
            .bytes_read = [this] { return bytes_read(); },
            .bytes_waiting = [this] { return stream_.peer_bytes_waiting(); },
            .close = [this](AdmissionRule rule) { end_handshake(rule); },
        });
        if (!slot) {
            // Its address has its share of handshakes under way, none of them stalled, and its
            // line is full or descriptors are short. Not a handshake failure: this one never
            // began.
            count_connection_refused(*worker_.handshakes().last_refusal());
            stop_timer();
            stream_.close();
            return;
        }
        slot_ = *slot;
    }

    std::uint64_t bytes_read() const {
        SSL* ssl = stream_.native_handle();
        BIO* input = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
        return input != nullptr ? BIO_number_read(input) : 0;
    }

    // In a handshake slot.
    bool handshake() {
        begun();
        if (!stream_.socket().is_open() || worker_.stopping()) {
            stream_.close();
            return false;  // gone while it waited for the slot, or the service is stopping
        }
        // The worker's context was replaced while the connection waited for its first bytes or
        // a slot: the handshake, not begun yet, is made with the current one.
        if (SSL_get_SSL_CTX(stream_.native_handle()) != worker_.tls()) {
            stream_.renew_context(worker_.tls());
            if (!stream_.valid()) {
                stream_.close();
                return false;
            }
        }
        stream_.async_handshake(
            [self = shared_from_this()](const boost::system::error_code& error) {
                self->on_handshake(error);
            });
        return true;
    }

    void on_handshake(const boost::system::error_code& error) {
        stop_timer();
        worker_.handshakes().leave(slot_);
        if (error) {
            // A failed handshake closes the connection; it is counted (and logged when asked).
            // One cut off by its time limit was counted then; one cut off by an immediate stop is
            // no failure.
            if (!timed_out_ && error != boost::asio::error::operation_aborted) {
                record_handshake_failure(stream_, error);
            }
            return;
        }
        record_handshake_success();
        SSL* ssl = stream_.native_handle();

        ConnectionFacts facts;
        facts.peer_certificate = std::make_shared<const PeerCertificate>(
            make_peer_certificate(core::X509Ref(SSL_get1_peer_certificate(ssl))));
        facts.peer_address = peer_address_of(stream_);
        // A handshake under way when the worker's context was replaced finished with the old
        // one (the client had spoken to it): it is checked against the new one as the
        // connections already open were.
        if (!worker_.admits(ssl, facts)) {
            stream_.close();
            return;
        }

        const unsigned char* protocol = nullptr;
        unsigned int protocol_length = 0;
        SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
        if (std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2") {
            start_http2_session(worker_, std::move(stream_), std::move(token_), std::move(facts));
        } else {
            start_http1_session(worker_, std::move(stream_), std::move(token_), std::move(facts));
        }
    }

    Worker& worker_;
    TlsSocket stream_;
    ConnectionToken token_;
    boost::asio::steady_timer timer_;
    std::uint64_t timer_number_ = 0;  // only the latest limit acts
    HandshakeSlots::Id slot_ = 0;     // its entry among the worker's handshakes
    bool timed_out_ = false;
    bool pending_ = false;  // registered with the worker until its handshake begins
};

}  // namespace

void start_tls_connection(Worker& worker, boost::asio::ip::tcp::socket socket,
                          AdmissionLedger::Claim claim) {
    std::make_shared<TlsHandshake>(worker, std::move(socket), std::move(claim))->start();
}

}  // namespace ostiar::net
