/*
 * Answers HTTP GET requests, one per connection, over a Unix or TCP stream socket. StatusServer
 * owns the listener and one thread, on which accepting, the sessions and the application all run,
 * so they share state without locks, and a slow application call delays every other connection.
 * accept_next() clears a place with make_room(), hands the socket to a StatusSession and accepts
 * again. A session waits for the first bytes, reads the request, writes the answer and then
 * discards input until the client closes.
 */
#include "net/status_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/none.hpp>

#include "core/startup_error.hpp"
#include "net/http1_parse_error.hpp"
#include "net/http_message.hpp"
#include "net/tcp_listener.hpp"
#include "net/unix_listener.hpp"

namespace ostiar::net {

namespace {

namespace http = boost::beast::http;
using boost::asio::generic::stream_protocol;

constexpr int status_backlog = 16;
constexpr std::string_view plain_text = "text/plain; charset=utf-8";

}  // namespace

// One connection, from accept to close. Its pending socket operations hold shared pointers to it
// while the server keeps only a weak one, so a session is freed once its last handler has
// finished.
class StatusSession : public std::enable_shared_from_this<StatusSession> {
  public:
    StatusSession(stream_protocol::socket socket, const Application& application,
                  const StatusServerLimits& limits)
        : socket_(std::move(socket)),
          application_(application),
          deadline_(socket_.get_executor()),
          first_byte_deadline_(socket_.get_executor()) {
        parser_.header_limit(limits.header_limit);
        // Requests here have no body: any body, however long, is unexpected (400), never 413.
        parser_.body_limit(boost::none);
        // Set once and never extended, so it covers request, answer and lingering together: with a
        // limit of 5 s and an answer written after 2 s, the client has 3 s left to close.
        deadline_.expires_after(limits.time_limit);
        first_byte_deadline_.expires_after(limits.first_byte_limit);
    }

    // Separate from the constructor because shared_from_this() and weak_from_this() work only once
    // a shared_ptr owns the session.
    void start() {
        end_at(deadline_);
        end_at(first_byte_deadline_);
        // The first bytes are awaited apart from the request, so that a connection that sends
        // nothing holds its place for the short limit only.
        socket_.async_wait(stream_protocol::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                               // From here on only deadline_ bounds the session. A client that
                               // closes without sending also makes the socket readable, and the
                               // read that follows reports it.
                               self->first_byte_deadline_.cancel();
                               if (error) {
                                   self->close();
                               } else {
                                   self->read_request();
                               }
                           });
    }

    // Whether it waits for its client (for the request, or to close after the answer), so that a
    // new connection may take its place.
    bool waits_for_client() const { return socket_.is_open() && !answering_; }
    bool ended() const { return !socket_.is_open(); }

    // May run twice: after make_room() closes a session, its aborted operation ends in a handler
    // that calls this again, so errors from an already closed socket are ignored.
    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        first_byte_deadline_.cancel();
    }

  private:
    // The timer holds a weak pointer, so it does not keep the session alive. Closing the socket
    // makes the pending operation fail, and that operation's handler does the rest through
    // close(). A cancelled timer arrives with an error and does nothing.
    void end_at(boost::asio::steady_timer& timer) {
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (auto self = weak.lock(); self && !error) {
                boost::system::error_code ignored;
                self->socket_.close(ignored);  // too slow: whatever is in progress ends
            }
        });
    }

    void read_request() {
        http::async_read(socket_, buffer_, parser_,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->on_read(error);
                         });
    }

    void on_read(const boost::system::error_code& error) {
        if (!error) {
            // answer() finishes before the body of respond() begins, so allow_get_ is settled by
            // the time respond() reads it.
            respond(answer(parser_.get()));
        } else if (const std::optional<unsigned> status = parse_error_status(error)) {
            respond({*status, {}, plain_text});
        } else {
            close();
        }
    }

    HttpResponse answer(const http::request<http::empty_body>& message) {
        // HEAD is refused like every other method but GET.
        if (message.method() != http::verb::get) {
            allow_get_ = true;
            return {405, {}, plain_text};
        }
        HttpRequest request;
        request.method = "GET";
        const RequestTarget target = split_target(message.target());
        request.path = target.path;
        request.query = target.query;
        // Beast gives the version as major times ten plus minor, so 10 is HTTP/1.0.
        request.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
        // A std::exception that got past this point would leave io_.run() and terminate the
        // process; here it costs one request a 500.
        try {
            return application_(request);
        } catch (const std::exception&) {
            return {500, {}, plain_text};
        }
    }

    void respond(HttpResponse answer) {
        response_.result(answer.status);
        response_.version(11);
        // The session never reads a second request, so the client is told that the connection
        // ends.
        response_.keep_alive(false);
        if (answer.content_type) {
            response_.set(http::field::content_type, *answer.content_type);
        }
        if (allow_get_) {
            response_.set(http::field::allow, "GET");
        }
        response_.body() = std::move(answer.body);
        // Must follow the body, since it derives Content-Length from it: 5 bytes give 5, and the
        // empty body of a 405 gives 0.
        response_.prepare_payload();
        // Until the handler clears this, make_room() passes the session over, so an answer is not
        // cut off to admit a newcomer.
        answering_ = true;
        http::async_write(
            socket_, response_,
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                self->answering_ = false;
                if (error) {
                    self->close();
                } else {
                    self->linger();
                }
            });
    }

    // Closing with unread input would reset the connection and could destroy the answer before
    // the client read it (a refused oversized request, say): end the sending side, then discard
    // what still comes until the client closes or the time limit ends it.
    void linger() {
        boost::system::error_code ignored;
        socket_.shutdown(stream_protocol::socket::shutdown_send, ignored);
        // Each pass overwrites discard_, which nothing reads. The client's close arrives as an
        // error and ends the loop.
        socket_.async_read_some(
            boost::asio::buffer(discard_),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error) {
                    self->close();
                } else {
                    self->linger();
                }
            });
    }

    stream_protocol::socket socket_;
    // Refers to the server's own member, so handlers may run only while the server lives; its
    // destructor joins the thread first.
    const Application& application_;
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer first_byte_deadline_;
    boost::beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    // A member because async_write uses it until its handler runs.
    http::response<http::string_body> response_;
    std::array<char, 1024> discard_;
    bool allow_get_ = false;
    bool answering_ = false;  // from the answer's first write until it is written
};

StatusServer::StatusServer(std::filesystem::path path, Application application,
                           StatusServerLimits limits)
    : StatusServer(open_unix_listener(path, status_backlog), AF_UNIX, path, std::move(application),
                   limits) {}

StatusServer::StatusServer(const core::SocketAddressV4& address, Application application,
                           StatusServerLimits limits)
    : StatusServer(open_tcp_listener(address, status_backlog), AF_INET, {}, std::move(application),
                   limits) {}

StatusServer::StatusServer(int fd, int family, std::filesystem::path path, Application application,
                           StatusServerLimits limits)
    : path_(std::move(path)), application_(std::move(application)), limits_(limits) {
    assert(fd >= 0);
    struct stat made {};
    // Device and inode identify the socket file, so that the destructor can tell it from one put
    // at the same path later. The TCP listener has an empty path and skips this.
    if (!path_.empty() && ::stat(path_.c_str(), &made) == 0) {
        device_ = made.st_dev;
        inode_ = made.st_ino;
    }
    boost::system::error_code error;
    acceptor_.assign(stream_protocol(family, SOCK_STREAM), fd, error);
    // The destructor does not run when this constructor throws, so the descriptor and the socket
    // file are released here.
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
    // Stop and join come first: afterwards no handler can be using acceptor_ while this thread
    // closes it.
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    struct stat now {};
    // lstat() does not follow links, so a symbolic link now at the path is compared by its own
    // inode and left in place.
    if (!path_.empty() && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ &&
        now.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

void StatusServer::start() {
    try {
        // Call this once: assigning to a std::thread that is still joinable terminates the
        // process.
        thread_ = std::thread([this] {
            auto keep_running = boost::asio::make_work_guard(io_);
            accept_next();
            io_.run();
        });
    } catch (const std::system_error& error) {
        throw core::FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

// Drops finished sessions and, if the limit is still reached, closes the oldest one that waits for
// its client. With a limit of 2, A answering and B lingering, B goes. If both are answering
// nothing is closed, and the caller turns the newcomer away.
void StatusServer::make_room() {
    std::erase_if(sessions_, [](const std::weak_ptr<StatusSession>& weak) {
        const auto session = weak.lock();
        return !session || session->ended();
    });
    if (sessions_.size() < limits_.connections) {
        return;
    }
    // Sessions are appended as they are accepted, so the first match is the oldest.
    const auto oldest_waiting = std::find_if(sessions_.begin(), sessions_.end(),
                                             [](const std::weak_ptr<StatusSession>& weak) {
                                                 const auto session = weak.lock();
                                                 return session && session->waits_for_client();
                                             });
    if (oldest_waiting != sessions_.end()) {
        oldest_waiting->lock()->close();
        sessions_.erase(oldest_waiting);
    }
}

void StatusServer::accept_next() {
    acceptor_.async_accept(
        [this](const boost::system::error_code& error, stream_protocol::socket socket) {
            // The acceptor was closed, so the chain of accepts ends here; the other paths start
            // the next accept, at once or after the pause.
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (error) {
                // Out of descriptors, say: try again a little later rather than spin.
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](const boost::system::error_code& wait_error) {
                    if (!wait_error) {
                        accept_next();
                    }
                });
                return;
            }
            // A program the service starts must not keep the connection open.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            make_room();
            if (sessions_.size() < limits_.connections) {
                auto session =
                    std::make_shared<StatusSession>(std::move(socket), application_, limits_);
                sessions_.push_back(session);
                session->start();
            }
            assert(sessions_.size() <= limits_.connections);
            // Without room the socket closes here; the client may ask again.
            accept_next();
        });
}

}  // namespace ostiar::net
