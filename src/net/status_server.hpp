// The status socket: an HTTP/1.1 server on a Unix stream socket, without TLS. It serves GET only
// (and POST without a body where accepts_post says so), one request per connection, with small
// requests, few connections at once and short time limits, on a thread of its own so that it
// answers while every worker is busy. What it serves is up to the application it is given. The
// same server, limits and all, listens on TCP for the metrics scraper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <thread>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/socket_address.hpp"
#include "net/http/application.hpp"

namespace ostiar::net {

struct StatusServerLimits {
    // At once. One more takes the place of the oldest that waits for its client (for its request
    // or for it to close), so that held connections cannot keep the monitoring out; when every
    // one is writing its answer, the new one is closed as soon as it is accepted.
    std::size_t connections = 4;
    std::uint32_t header_limit = 4 * 1024;
    std::chrono::milliseconds first_byte_limit{1000};  // from accept to the request's first bytes
    std::chrono::milliseconds time_limit{5000};        // for the whole exchange of one connection
    // POST, without a body, goes to the application too: the status socket's one write, which
    // takes its arguments in the query. Never on a TCP listener, which anyone may reach.
    bool accepts_post = false;
};

class StatusSession;

class StatusServer {
  public:
    // Creates the socket (see open_unix_listener); throws StartupError when it cannot.
    StatusServer(std::filesystem::path path, Application application,
                 StatusServerLimits limits = {});
    // Listens on TCP (see open_tcp_listener); throws StartupError when it cannot.
    StatusServer(const core::SocketAddressV4& address, Application application,
                 StatusServerLimits limits = {});
    // Stops serving and removes the socket file (if any), unless another has taken its place.
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Serves on a thread of its own; throws FatalError when the thread cannot be started.
    void start();

  private:
    // Takes the listening `fd`; `path` is the socket file to remove at the end, empty for TCP.
    StatusServer(int fd, int family, std::filesystem::path path, Application application,
                 StatusServerLimits limits);
    void accept_next();
    // Forgets the sessions that have ended; at the limit, closes the oldest that waits for its
    // client.
    void make_room();

    const std::filesystem::path path_;  // empty: no socket file
    const Application application_;
    const StatusServerLimits limits_;
    dev_t device_ = 0;  // of the socket file this server made
    ino_t inode_ = 0;
    // Oldest first; the server's thread only. Outlives the connections in io_.
    std::list<std::weak_ptr<StatusSession>> sessions_;
    boost::asio::io_context io_{1};
    // A Unix or a TCP listener: the sessions do not care which.
    boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol> acceptor_{io_};
    boost::asio::steady_timer retry_{io_};
    std::thread thread_;
};

}  // namespace ostiar::net
