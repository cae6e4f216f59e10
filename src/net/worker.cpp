#include "net/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>

#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "net/connection_recheck.hpp"

namespace ostiar::net {

namespace {

// An accepted descriptor on its way to the worker's loop: closed if the loop never takes it.
class PassedSocket {
  public:
    explicit PassedSocket(int fd) : fd_(fd) {}
    PassedSocket(PassedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PassedSocket& operator=(PassedSocket&&) = delete;
    ~PassedSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// A reference of the caller's own to a shared context (or none).
core::SslContextPtr share(SSL_CTX* context) {
    if (context != nullptr) {
        SSL_CTX_up_ref(context);
    }
    return core::SslContextPtr(context);
}

}  // namespace

Worker::Worker(std::size_t index, const ApplicationFactory& factory, SSL_CTX* tls,
               const ServerSettings& settings, const AdmissionTable& admission,
               std::function<void(std::size_t)> on_stopped, IdentifiedClients* identified)
    : index_(index),
      factory_(factory),
      tls_(share(tls)),
      settings_(settings),
      on_stopped_(std::move(on_stopped)),
      identified_(identified),
      admission_(admission),
      handshakes_(
          handshake_limits(admission_), [] { return std::chrono::steady_clock::now(); },
          [this] {
              return connections_.load(std::memory_order_acquire) <
                     admission_.limit(AdmissionRule::line_room);
          }) {}

Worker::~Worker() {
    io_.stop();
    join();
}

void Worker::start() {
    thread_ = std::thread([this] { run(); });
}

void Worker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Worker::has_room() const {
    // Full handshake slots do not stop the accepting: a newcomer may take the slot of a stalled
    // handshake, and the wait for a slot is bounded per address and in time. Connections left in
    // the listen backlog would wait behind whatever fills it.
    return connections_.load(std::memory_order_acquire) <
           admission_.limit(AdmissionRule::worker_room);
}

void Worker::hand_over(boost::asio::ip::tcp::socket::native_handle_type socket,
                       AdmissionLedger::Claim claim) {
    connections_.fetch_add(1, std::memory_order_acq_rel);
    count_connection_opened();
    boost::asio::post(io_,
                      [this, passed = PassedSocket(socket), claim = std::move(claim)]() mutable {
                          boost::system::error_code error;
                          boost::asio::ip::tcp::socket adopted(io_);
                          const int fd = passed.release();
                          adopted.assign(boost::asio::ip::tcp::v4(), fd, error);
                          if (error) {
                              ::close(fd);
                              connection_closed();
                              return;
                          }
                          start_tls_connection(*this, std::move(adopted), std::move(claim));
                      });
}

void Worker::replace_tls_context(SSL_CTX* context) {
    boost::asio::post(io_, [this, context = share(context)]() mutable {
        tls_ = std::move(context);
        auto snapshot = open_;
        for (Connection* connection : snapshot) {
            if (open_.contains(connection) && !admits(connection->ssl(), connection->facts())) {
                connection->drop();
            }
        }
    });
}

bool Worker::admits(SSL* connection, const ConnectionFacts& facts) {
    assert(on_own_thread());  // tls_ is replaced on this loop
    if (tls_ == nullptr || SSL_get_SSL_CTX(connection) == tls_.get()) {
        return true;  // made with the current context: its handshake verified it
    }
    return keeps_connection(tls_.get(), connection, facts);
}

void Worker::run() {
    try {
        application_ = factory_();
        auto keep_running = boost::asio::make_work_guard(io_);
        io_.run();
    } catch (const std::exception& error) {
        failure_ = error.what();
        dead_.store(true, std::memory_order_release);
    } catch (...) {
        failure_ = "unknown exception";
        dead_.store(true, std::memory_order_release);
    }
    // A dead worker is replaced once the accept thread notices it; a draining server counts it
    // as stopped now.
    ended_.store(true, std::memory_order_release);
    on_stopped_(index_);
}

void Worker::stop_gracefully() {
    boost::asio::post(io_, [this] {
        stopping_ = true;
        const std::size_t open = connections_.load(std::memory_order_acquire);
        if (open == 0) {
            spdlog::info("Shutting down worker, 0 connections");
            finish();
            return;
        }
        spdlog::info("Graceful worker shutdown, {} connections", open);
        // Connections that have not begun their handshake close now, not at their first-byte
        // limit; handshakes under way run on to their end or their limit.
        auto pending = pending_;
        for (PendingHandshake* handshake : pending) {
            if (pending_.contains(handshake)) {
                handshake->close();
            }
        }
        // Idle connections close now; busy ones after their current response.
        auto snapshot = open_;
        for (Connection* connection : snapshot) {
            if (open_.contains(connection)) {
                connection->stop_gracefully();
            }
        }
        // After the handlers of the closes just made, which end their connections.
        const auto deadline =
            std::chrono::steady_clock::now() + settings_.graceful_shutdown_timeout;
        boost::asio::post(io_, [this, deadline] { check_drained(deadline); });
    });
}

void Worker::check_drained(std::chrono::steady_clock::time_point deadline) {
    if (connections_.load(std::memory_order_acquire) == 0) {
        finish();
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        auto snapshot = open_;
        for (Connection* connection : snapshot) {
            if (open_.contains(connection)) {
                connection->drop();
            }
        }
        finish();
        return;
    }
    drain_timer_.expires_after(std::chrono::seconds(1));
    drain_timer_.async_wait([this, deadline](const boost::system::error_code& error) {
        if (!error) {
            check_drained(deadline);
        }
    });
}

void Worker::finish() {
    io_.stop();  // run() then reports the stop
}

}  // namespace ostiar::net
