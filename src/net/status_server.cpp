/*
 * Serves short HTTP exchanges from one background thread, over either a Unix or a TCP listening
 * socket. The public constructors open the listener and pass its descriptor to the private one,
 * which hands it to the acceptor; start() then runs the accept loop and the sessions on the same
 * event loop. Each accepted socket becomes a session that passes its request to the application
 * and sends back the result. Because accepting, sessions and application calls share that thread,
 * the session list needs no lock, but a slow application call holds up every other connection.
 */
#include "net/status_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/accept_loop.hpp"
#include "core/startup_error.hpp"
#include "net/http/http1_exchange.hpp"
#include "net/plain_socket.hpp"
#include "net/tcp_listener.hpp"
#include "net/unix_listener.hpp"

namespace ostiar::net {

namespace {

using boost::asio::generic::stream_protocol;

constexpr int status_backlog = 16;

// One request per connection, and every limit ends by the one on the whole exchange.
Http1Limits status_limits(const StatusServerLimits& limits) {
    Http1Limits http;
    http.request = {limits.header_limit, std::nullopt};  // requests here have no body
    http.first_bytes = limits.first_byte_limit;
    // With the default time_limit of 5000 ms, a request that takes 3000 ms to arrive leaves about
    // 2000 ms for the answer and the close together, although each step is given 5000 ms here.
    http.first_request = limits.time_limit;
    http.answer_late_first = false;  // a client too slow for the status socket is just closed
    http.keep_alive = std::nullopt;
    http.write = limits.time_limit;
    http.close = limits.time_limit;
    http.whole = limits.time_limit;
    return http;
}

}  // namespace

class StatusSession : public Http1Exchange<StatusSession, PlainSocket>,
                      public std::enable_shared_from_this<StatusSession> {
  public:
    StatusSession(stream_protocol::socket socket, boost::asio::io_context& io,
                  const Application& application, const StatusServerLimits& limits)
        : Http1Exchange(PlainSocket(std::move(socket)), io, status_limits(limits)),
          application_(application),
          accepts_post_(limits.accepts_post) {}

    using Http1Exchange::start;

    // Whether it waits for its client (for the request, or to close after the answer), so that a
    // new connection may take its place.
    bool waits_for_client() const { return stream_.is_open() && !writing(); }
    bool ended() const { return !stream_.is_open(); }

    void on_request(Http1Request& message) {
        respond(answer(message), 11, false, [] {});
    }

  private:
    // Methods are checked before the application is called, so HEAD gets a 405 as well. The Allow
    // header names POST only where this server takes it.
    HttpResponse answer(const Http1Request& message) {
        const bool post_taken = accepts_post_ && message.method() == boost::beast::http::verb::post;
        if (message.method() != boost::beast::http::verb::get && !post_taken) {
            HttpResponse refused{405, {}, http1_plain_text};
            refused.allow = accepts_post_ ? "GET, POST" : "GET";
            return refused;
        }
        try {
            return application_(to_http_request(message));
        } catch (const std::exception&) {
            // The exception's text is not sent to the client; the answer has an empty body.
            return {500, {}, http1_plain_text};
        }
    }

    // Refers to the server's own member, which is declared before io_ and so is destroyed after
    // the loop and the handlers it still holds.
    const Application& application_;
    const bool accepts_post_;
};

// The path is copied rather than moved: arguments are evaluated in no fixed order, so a move could
// empty it before open_unix_listener reads it.
StatusServer::StatusServer(std::filesystem::path path, Application application,
                           StatusServerLimits limits)
    : StatusServer(open_unix_listener(path, status_backlog), AF_UNIX, path, std::move(application),
                   limits) {}

StatusServer::StatusServer(const core::SocketAddressV4& address, Application application,
                           StatusServerLimits limits)
    : StatusServer(open_tcp_listener(address, status_backlog, "metrics listener"), AF_INET, {},
                   std::move(application), limits) {
    assert(!limits.accepts_post && "the write is for the socket's owner and group only");
}

StatusServer::StatusServer(int fd, int family, std::filesystem::path path, Application application,
                           StatusServerLimits limits)
    : path_(std::move(path)), application_(std::move(application)), limits_(limits) {
    assert(fd >= 0);
    struct stat made {};
    // Device and inode identify the file itself, where the path could later name another one. The
    // destructor compares them before it unlinks.
    if (!path_.empty() && ::stat(path_.c_str(), &made) == 0) {
        device_ = made.st_dev;
        inode_ = made.st_ino;
    }
    boost::system::error_code error;
    acceptor_.assign(stream_protocol(family, SOCK_STREAM), fd, error);
    // A failed assign leaves the descriptor with this constructor, and the destructor does not run
    // after a throw, so both the descriptor and the socket file are cleaned up here.
    if (error) {
        ::close(fd);
        if (path_.empty()) {
            throw core::StartupError(
                fmt::format("metrics listener: {}", core::describe_os_error(error.value())));
        }
        ::unlink(path_.c_str());
        throw core::StartupError(fmt::format("status socket {}: {}", path_.string(),
                                             core::describe_os_error(error.value())));
    }
}

StatusServer::~StatusServer() {
    // The work guard keeps run() from returning by itself, so the loop must be stopped before the
    // join. Once joined, no other thread uses the acceptor.
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    struct stat now {};
    // lstat does not follow links, so a symbolic link put at this path is compared by its own
    // inode and left alone.
    if (!path_.empty() && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ &&
        now.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

void StatusServer::start() {
    try {
        thread_ = std::thread([this] {
            auto keep_running = boost::asio::make_work_guard(io_);
            // Called on the new thread, so that sessions_ is touched there only.
            accept_next();
            io_.run();
        });
    } catch (const std::system_error& error) {
        throw core::FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

// A session that waits for its client gives its place to a new connection.
void StatusServer::make_room() {
    core::make_room(sessions_, limits_.connections,
                    [](const StatusSession& session) { return session.waits_for_client(); });
}

void StatusServer::accept_next() {
    core::accept_connections(acceptor_, retry_, [this](stream_protocol::socket socket) {
        make_room();
        if (sessions_.size() < limits_.connections) {
            auto session =
                std::make_shared<StatusSession>(std::move(socket), io_, application_, limits_);
            // The list holds weak pointers, so being listed does not keep a session alive: once
            // this handler returns, only references taken since start() do.
            sessions_.push_back(session);
            session->start();
        }
        assert(sessions_.size() <= limits_.connections);
        // Without room the socket closes here; the client may ask again.
    });
}

}  // namespace ostiar::net
