// A server run on its own thread in the test process, and plain TCP connections to it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>

#include "net/server.hpp"

namespace ostiar::testing {

// Runs a server on 127.0.0.1 (a port of the system's choice) on its own thread.
class RunningServer {
  public:
    RunningServer(net::ServerSettings settings, net::ApplicationFactory factory,
                  core::SslContextPtr tls = core::SslContextPtr(SSL_CTX_new(TLS_server_method())),
                  std::function<void()> reload = {})
        : server_(std::move(settings), std::move(tls), std::move(factory)) {
        // A client writing to a connection the server has closed gets EPIPE, as in the service.
        ::signal(SIGPIPE, SIG_IGN);
        server_.bind(core::SocketAddressV4{{127, 0, 0, 1}, 0});
        if (reload) {
            server_.on_reload(std::move(reload));
        }
        thread_ = std::thread([this] {
            server_.run();
            ended_.set_value();
        });
        wait_for_stop_signal_handling();
    }
    ~RunningServer() {
        if (ended_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ::kill(::getpid(), SIGINT);  // not stopped by the test: stop at once
        }
        thread_.join();
    }

    std::uint16_t port() const { return server_.bound_port(); }
    net::Server& server() { return server_; }
    bool stops_within(std::chrono::seconds limit) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }

  private:
    // A SIGTERM before the server's handler exists would end the test program.
    static void wait_for_stop_signal_handling() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            struct sigaction current {};
            ::sigaction(SIGTERM, nullptr, &current);
            if (current.sa_handler != SIG_DFL) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("the server did not take over SIGTERM");
    }

    net::Server server_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
    std::thread thread_;
};

// A TCP connection to 127.0.0.1:port, every blocking call bounded.
inline int connect_to(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval bound{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

}  // namespace ostiar::testing
