#include "net/worker.hpp"

#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

namespace ostiar::net {

Worker::Worker(std::size_t index, const ApplicationFactory& factory, SSL_CTX* tls,
               const ServerSettings& settings, std::function<void(std::size_t)> on_stopped)
    : index_(index),
      factory_(factory),
      tls_(tls),
      settings_(settings),
      on_stopped_(std::move(on_stopped)) {}

Worker::~Worker() {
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
    return connections_.load(std::memory_order_acquire) < settings_.max_connections_per_worker &&
           handshakes_.load(std::memory_order_acquire) < settings_.max_handshakes_per_worker;
}

void Worker::hand_over(boost::asio::ip::tcp::socket::native_handle_type socket) {
    connections_.fetch_add(1, std::memory_order_acq_rel);
    handshakes_.fetch_add(1, std::memory_order_acq_rel);
    count_connection_opened();
    boost::asio::post(io_, [this, socket] {
        boost::system::error_code error;
        boost::asio::ip::tcp::socket adopted(io_);
        adopted.assign(boost::asio::ip::tcp::v4(), socket, error);
        if (error) {
            ::close(socket);
            handshake_finished();
            connection_closed();
            return;
        }
        start_tls_connection(*this, std::move(adopted));
    });
}

void Worker::run() {
    try {
        application_ = factory_();
        auto keep_running = boost::asio::make_work_guard(io_);
        io_.run();
    } catch (const std::exception& error) {
        // The accept thread notices the dead worker and the server replaces it.
        dead_.store(true, std::memory_order_release);
    }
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
        // Idle connections close now; busy ones after their current response.
        auto snapshot = open_;
        for (Connection* connection : snapshot) {
            if (open_.contains(connection)) {
                connection->stop_gracefully();
            }
        }
        check_drained(std::chrono::steady_clock::now() + settings_.graceful_shutdown_timeout);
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
    io_.stop();
    on_stopped_(index_);
}

}  // namespace ostiar::net
