// The HTTPS server: workers with their own event loops, one accept thread that deals connections
// out to them, and the main thread's loop that serves signals, stops the server and replaces a
// worker that died.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/admission/admission_ledger.hpp"
#include "net/admission/admission_policy.hpp"
#include "net/admission/identified_peers.hpp"
#include "net/admission/reserve_descriptor.hpp"
#include "net/admission/server_settings.hpp"
#include "net/http/application.hpp"
#include "net/tls/tls_context.hpp"
#include "net/worker.hpp"

namespace ostiar::net {

class Server {
  public:
    Server(ServerSettings settings, SslContextPtr tls, ApplicationFactory factory);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener (address reuse, backlog) and adds protocol negotiation to the TLS
    // context, then logs the admission table in force and publishes it for the status. Throws
    // StartupError with the OS error when the address cannot be bound.
    void bind(const core::SocketAddressV4& address);
    // The port the listener was bound to (the one the system chose when bound to port 0).
    std::uint16_t bound_port() const;

    // Makes SIGHUP call `reload` on the main thread (set before run()). Without it SIGHUP changes
    // nothing. Calls never overlap, and SIGHUPs that arrive during one lead to exactly one more.
    void on_reload(std::function<void()> reload);

    // Serves until a stop signal has been handled and every worker has stopped. Throws FatalError
    // when a thread cannot be started.
    void run();

    // Replaces the TLS context (protocol negotiation is added to it as bind() adds it): new
    // handshakes use it from then on, and every open connection whose client certificate it
    // would refuse as revoked or not issued by its CA is closed, each on its worker's loop.
    // Connections in their handshake finish it with the context they began with and are then
    // checked the same way. Applied at once when called on the main thread's loop (a signal
    // handler), else handed to that loop.
    void replace_tls_context(SslContextPtr context);

  private:
    // Main thread.
    std::shared_ptr<Worker> make_worker(std::size_t index);
    void on_signal(const boost::system::error_code& error, int number);
    void wait_for_reload_signal();
    void stop_gracefully();
    void on_worker_stopped(std::size_t index);
    void replace_dead_worker(std::size_t index);
    std::shared_ptr<Worker> find_worker(std::size_t index) const;
    void retire_dead_worker(const std::shared_ptr<Worker>& worker);
    void drained(std::size_t index);

    // Accept thread.
    void accept_next();
    void on_accepted(boost::asio::ip::tcp::socket socket);
    void on_accept_error(const boost::system::error_code& error);
    void report_refused(const boost::asio::ip::tcp::endpoint& peer, AdmissionRule rule);
    Worker* pick_worker();
    bool room() const;
    void pause_until_room();
    void on_room();

    const ServerSettings settings_;  // fixed at construction; every worker copies it
    // For the settings and the descriptor limit at construction; every worker copies it.
    const AdmissionTable admission_;
    // Told by the sessions, asked by the ledger; outlives the workers and the ledger's claims.
    IdentifiedPeers identified_{identified_peers_bound};
    SslContextPtr tls_;  // main thread; each worker and connection holds a reference
    ApplicationFactory factory_;
    core::SocketAddressV4 address_;

    boost::asio::io_context main_io_{1};
    boost::asio::signal_set signals_{main_io_};
    // SIGHUP again, for the reload alone: a set of its own can drop the SIGHUPs queued during a
    // reload (removing the signal discards them) while `signals_` keeps the handler installed.
    boost::asio::signal_set reload_signals_{main_io_};
    std::function<void()> reload_;
    std::vector<std::shared_ptr<Worker>> workers_;  // main thread
    std::set<std::size_t> draining_workers_;        // indices of the workers not yet stopped
    bool draining_ = false;

    boost::asio::io_context accept_io_{1};
    boost::asio::ip::tcp::acceptor acceptor_{accept_io_};
    boost::asio::steady_timer accept_pause_{accept_io_};
    std::vector<std::shared_ptr<Worker>> rotation_;  // accept thread
    std::shared_ptr<AdmissionLedger> ledger_;
    boost::asio::ip::tcp::endpoint peer_;  // of the connection being accepted
    ReserveDescriptor reserve_;
    std::size_t next_worker_ = 0;
    // No accept is under way: no worker had room. A release of a claim (or a new worker) resumes.
    bool paused_ = false;
    bool no_workers_reported_ = false;
    std::thread accept_thread_;
};

}  // namespace ostiar::net
