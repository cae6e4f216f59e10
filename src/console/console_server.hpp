// The console's HTTPS listener: TLS with the service's own certificate, a client certificate of
// the installation's CA required (no certificate fails the handshake), then only the operators'
// names let in. GET only, one request per connection, few connections at once and a time limit
// on each, on a thread of its own: the DCUs' workers never wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "console/console_application.hpp"
#include "console/operator_check.hpp"
#include "core/openssl_handles.hpp"
#include "core/socket_address.hpp"

namespace ostiar::console {

struct ConsoleLimits {
    // At once. One more takes the place of the oldest that is not writing its answer; a browser
    // opens some six.
    std::size_t connections = 16;
    std::uint32_t header_limit = 8 * 1024;
    std::chrono::milliseconds handshake_limit{3000};
    // For the whole exchange of one connection; an audit search has its own, shorter limit.
    std::chrono::milliseconds time_limit{10000};
    // How often the doors' states are noted while no page asks (StateSince).
    std::chrono::milliseconds look_interval{2000};
};

class ConsoleSession;

class ConsoleServer {
  public:
    // Binds and listens; throws StartupError ("console listener 127.0.0.1:8444: ...").
    // `look` runs on the server's thread every limits.look_interval.
    ConsoleServer(const core::SocketAddressV4& address, core::SslContextPtr context,
                  std::shared_ptr<const OperatorList> operators, ConsoleApplication application,
                  std::function<void()> look = {}, ConsoleLimits limits = {});
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Serves on a thread of its own; throws FatalError when the thread cannot be started.
    void start();

    // New handshakes use `context` (a reload's TLS files); those under way keep theirs.
    void replace_context(core::SslContextPtr context);

  private:
    void accept_next();
    void make_room();
    void look_later();

    // The server's thread only, once it runs.
    std::shared_ptr<SSL_CTX> context_;
    const std::shared_ptr<const OperatorList> operators_;
    const ConsoleApplication application_;
    const std::function<void()> look_;
    const ConsoleLimits limits_;
    std::list<std::weak_ptr<ConsoleSession>> sessions_;  // oldest first; the server's thread only
    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::steady_timer retry_{io_};
    boost::asio::steady_timer look_timer_{io_};
    std::thread thread_;
};

}  // namespace ostiar::console
