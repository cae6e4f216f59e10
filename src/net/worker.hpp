// One worker: a thread with its own single-threaded event loop that runs the TLS handshakes, HTTP
// and the application of the connections handed to it.
#pragma once

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/openssl_handles.hpp"
#include "net/admission/admission_ledger.hpp"
#include "net/admission/handshake_slots.hpp"
#include "net/admission/server_settings.hpp"
#include "net/http/application.hpp"
#include "net/http/traffic_counters.hpp"

namespace ostiar::net {

struct ConnectionFacts;

// A connection past its handshake, as the worker sees it when it stops or its TLS context is
// replaced.
class Connection {
  public:
    virtual ~Connection() = default;
    // Finish what is in progress, take nothing new, then close.
    virtual void stop_gracefully() = 0;
    // Close now.
    virtual void drop() = 0;
    // The connection's TLS object (it holds the context the connection was made with and the
    // chain the client sent) and what its handshake proved.
    virtual SSL* ssl() const = 0;
    virtual const ConnectionFacts& facts() const = 0;
};

// A connection that has not begun its TLS handshake: it waits for its first bytes or for a
// handshake slot. Nothing of it is in progress, so a stopping worker closes it at once.
class PendingHandshake {
  public:
    virtual ~PendingHandshake() = default;
    virtual void close() = 0;
};

class Worker {
  public:
    // `on_stopped` runs on the worker's thread once its loop has ended, whether it was stopped
    // or died. `admission` is the table for `settings` and the process's descriptors. The
    // sessions tell `identified` (none: nobody) where a client identified; it must outlive the
    // worker.
    Worker(std::size_t index, const ApplicationFactory& factory, SSL_CTX* tls,
           const ServerSettings& settings, const AdmissionTable& admission,
           std::function<void(std::size_t)> on_stopped, IdentifiedClients* identified = nullptr);
    // Stops the loop if it still runs, then joins the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread; throws std::system_error when it cannot be created.
    void start();

    // Read from the accept thread.
    std::size_t index() const { return index_; }
    bool dead() const { return dead_.load(std::memory_order_acquire); }
    bool has_room() const;

    // Read from the main thread. Whether the loop has ended, stopped or dead.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // What ended the loop of a dead worker; read only once dead() is true.
    const std::string& failure() const {
        assert(dead());  // written by the worker's thread before dead() turns true
        return failure_;
    }

    // From the accept thread: the worker takes over an accepted socket and its source address's
    // claim, both held until the connection ends.
    void hand_over(boost::asio::ip::tcp::socket::native_handle_type socket,
                   AdmissionLedger::Claim claim);

    // From the main thread.
    // New handshakes use `context` from then on; the connections open on this worker are checked
    // against it on the worker's loop, and those whose client certificate it would refuse as
    // revoked or not issued by its CA are closed. Each connection keeps the context it was made
    // with (its SSL object holds a reference), so the old context lives until its last one ends.
    void replace_tls_context(SSL_CTX* context);
    void stop_gracefully();
    void stop_now() { io_.stop(); }
    void join();

    // Used by the connections, on the worker's own thread.
    boost::asio::io_context& io() { return io_; }
    SSL_CTX* tls() const { return tls_.get(); }
    // Whether a connection past its handshake may stay open: one made with an older context than
    // the current one is checked against the current one (logged and counted when refused).
    bool admits(SSL* connection, const ConnectionFacts& facts);
    const ConnectionSettings& connection_settings() const { return settings_.connection; }
    const Application& application() const { return application_; }
    IdentifiedClients* identified_clients() const { return identified_; }
    // The admission table the server runs with.
    const AdmissionTable& admission() const { return admission_; }
    bool stopping() const { return stopping_; }
    // The connections whose first bytes have arrived: their handshakes, running or waiting for a
    // slot.
    HandshakeSlots& handshakes() {
        assert(on_own_thread());  // no locks inside
        return handshakes_;
    }
    void connection_closed() {
        connections_.fetch_sub(1, std::memory_order_release);
        count_connection_closed();
    }
    void add(Connection* connection) {
        assert(on_own_thread());  // open_ has no lock
        open_.insert(connection);
    }
    void remove(Connection* connection) { open_.erase(connection); }
    void add_pending(PendingHandshake* handshake) {
        assert(on_own_thread());  // pending_ has no lock
        pending_.insert(handshake);
    }
    void remove_pending(PendingHandshake* handshake) {
        // Also from the destruction of the handlers left in a loop that has ended.
        assert(ended() || on_own_thread());
        pending_.erase(handshake);
    }

  private:
    bool on_own_thread() { return io_.get_executor().running_in_this_thread(); }
    void run();
    void check_drained(std::chrono::steady_clock::time_point deadline);
    void finish();

    const std::size_t index_;
    const ApplicationFactory& factory_;
    core::SslContextPtr tls_;  // a reference of its own; replaced only on the worker's loop
    const ServerSettings settings_;
    std::function<void(std::size_t)> on_stopped_;
    IdentifiedClients* const identified_;
    const AdmissionTable admission_;

    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> dead_{false};
    std::atomic<bool> ended_{false};
    std::string failure_;  // written before dead_ is set

    // Destroyed after io_, whose pending handlers still own connections that unregister here.
    std::unordered_set<Connection*> open_;
    std::unordered_set<PendingHandshake*> pending_;
    Application application_;
    bool stopping_ = false;
    boost::asio::io_context io_{1};
    boost::asio::steady_timer drain_timer_{io_};
    // After io_: connections waiting for a slot are destroyed while their sockets' loop lives.
    HandshakeSlots handshakes_;
    std::thread thread_;
};

// Serves a socket the worker has just taken over: waits for its first bytes, then runs the TLS
// handshake.
void start_tls_connection(Worker& worker, boost::asio::ip::tcp::socket socket,
                          AdmissionLedger::Claim claim);

}  // namespace ostiar::net
