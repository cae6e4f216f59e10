/*
 * Serves the console over TLS on one thread of its own, a single request per connection.
 * Accepting, the sessions, the look timer and the change of context all run on that thread through
 * io_, so they share the server's state without a lock. A session passes from start() through
 * shaken(), read() and respond() to written(), each step begun by the end of the one before, and
 * the pending handlers keep it alive. The timer or a drop can close it in between, so these
 * handlers test ended_.
 */
#include "console/console_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "app/console_refusals.hpp"
#include "console/console_response.hpp"
#include "core/accept_loop.hpp"
#include "core/startup_error.hpp"
#include "net/admission/admission_refusals.hpp"
#include "net/refused_handshake_log.hpp"
#include "net/tcp_listener.hpp"
#include "net/tls/handshake_failure.hpp"
#include "net/tls/peer_certificate.hpp"
#include "net/tls/tls_socket.hpp"

namespace ostiar::console {

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

constexpr int console_backlog = 16;

// Every refusal is counted; its line goes through the refused TLS clients' limit of a line per
// address and minute, whatever server.log_refused_handshakes says: a refusal here is someone
// trying the security desk's screen.
void report_refusal(app::ConsoleRefusal refusal, net::HandshakeFailure failure) {
    app::count_console_refusal(refusal);
    // The prefix tells these lines from those of other refused TLS clients, which go through the
    // same limit.
    failure.reason = fmt::format("console: {}", failure.reason);
    std::optional<net::RefusalRateLimit::Address> address;
    if (failure.peer_address) {
        address = failure.peer_address->octets;
    }
    const net::RefusalVerdict verdict = net::refusal_line_due(net::RefusalLine::tls_client, address,
                                                              core::system_clock().monotonic());
    if (verdict.log) {
        spdlog::warn("{}", net::refused_handshake_line(failure, verdict));
    }
}

}  // namespace

// One connection, from accept to close. It must be owned by a shared_ptr before start() is called,
// because the handlers capture shared_from_this(). The application and the limits are references
// into the ConsoleServer, which has to outlive the session's handlers.
class ConsoleSession : public std::enable_shared_from_this<ConsoleSession> {
  public:
    ConsoleSession(tcp::socket socket, SSL_CTX* context,
                   std::shared_ptr<const std::vector<std::string>> operators,
                   const ConsoleApplication& application, const ConsoleLimits& limits)
        : stream_(std::move(socket), context),
          timer_(stream_.get_executor()),
          operators_(std::move(operators)),
          application_(application),
          limits_(limits) {}

    void start() {
        peer_ = net::peer_address_of(stream_);
        // end_ bounds the whole connection, the timer below only the handshake. With limits of 10
        // s for the handshake and 30 s in all, the first timer is set to 10 s; after a handshake
        // of 4 s, shaken() sets the next to the remaining 26 s.
        end_ = std::chrono::steady_clock::now() + limits_.time_limit;
        arm(std::min(limits_.handshake_limit, limits_.time_limit));
        if (!stream_.valid()) {
            close();
            return;
        }
        stream_.async_handshake(
            [self = shared_from_this()](boost::system::error_code error) { self->shaken(error); });
    }

    bool writing() const { return writing_; }
    bool ended() const { return ended_; }
    void drop() { close(); }

  private:
    // A new expiry cancels a wait still pending, whose handler then gets an error and does
    // nothing. One timer thus serves both limits in turn.
    void arm(std::chrono::steady_clock::duration limit) {
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error) {
                self->timed_out();
            }
        });
    }

    // Only a handshake that runs out of time is counted as a refusal; after it, a slow request or
    // answer is just closed.
    void timed_out() {
        if (!shaken_) {
            report_refusal(app::ConsoleRefusal::handshake,
                           {core::system_clock().utc(), peer_, net::HandshakeFailureKind::timeout,
                            "handshake timed out", std::nullopt});
        }
        close();
    }

    void close() {
        if (ended_) {
            return;
        }
        // Set before the cancelling and closing, so that the handlers of the aborted operations
        // find the session ended and start nothing new. A second call does nothing.
        ended_ = true;
        timer_.cancel();
        stream_.close();
    }

    void shaken(boost::system::error_code error) {
        if (ended_) {
            return;
        }
        if (error) {
            const net::HandshakeFailureCause cause = net::classify_handshake_failure(
                SSL_get_verify_result(stream_.native_handle()), error);
            report_refusal(
                app::ConsoleRefusal::handshake,
                {core::system_clock().utc(), peer_, cause.kind, cause.reason, std::nullopt});
            close();
            return;
        }
        shaken_ = true;
        // What is left of the total, not a fresh limit; if nothing is left, the timer fires at
        // once.
        arm(end_ - std::chrono::steady_clock::now());
        // SSL_get1_peer_certificate returns a reference of its own that has to be released, hence
        // the X509Ref around it.
        const net::PeerCertificate peer = net::make_peer_certificate(
            core::X509Ref(SSL_get1_peer_certificate(stream_.native_handle())));
        // A view into `peer`, which must stay alive while the name is judged.
        const std::optional<std::string_view> name =
            peer.common_name ? std::optional<std::string_view>(*peer.common_name) : std::nullopt;
        // A refused client is not cut off here: the refusal is kept, and read() answers the
        // request with a 403 that the browser can show.
        refusal_ = judge_operator(name, *operators_);
        if (refusal_) {
            report_refusal(
                *refusal_,
                {core::system_clock().utc(), peer_, net::HandshakeFailureKind::other,
                 *refusal_ == app::ConsoleRefusal::dcu_certificate ? "a DCU's certificate"
                                                                   : "not an operator",
                 peer.common_name});
        }
        parser_.emplace();
        parser_->header_limit(limits_.header_limit);
        // A console request has no body: one announcing even a single byte fails the read and is
        // answered with 400. Both limits must be set before the read starts.
        parser_->body_limit(0);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](boost::system::error_code read_error,
                                                     std::size_t) { self->read(read_error); });
    }

    void read(boost::system::error_code error) {
        if (ended_) {
            return;
        }
        if (error) {
            // bad_method only serves to name Beast's category of HTTP errors: any error of that
            // category is answered with 400. Others, such as a reset connection, leave nobody to
            // answer and just close.
            if (error == http::error::header_limit || error == http::error::body_limit ||
                error.category() == http::make_error_code(http::error::bad_method).category()) {
                respond(console_response({400, "bad request\n"}));
                return;
            }
            close();
            return;
        }
        const auto& request = parser_->get();
        // Comes before answer_request(), so the application never runs for a client that was
        // refused.
        if (refusal_) {
            respond(console_response({403, "this console is for its operators only\n"}));
            return;
        }
        respond(answer_request(application_, request.method(), request.target()));
    }

    void respond(ConsoleHttpResponse response) {
        // async_write refers to the response until it completes, so it has to live in the session
        // and not on the stack. writing_ keeps make_room() from dropping the session in the middle
        // of an answer.
        response_ = std::move(response);
        writing_ = true;
        http::async_write(stream_, response_,
                          [self = shared_from_this()](boost::system::error_code error,
                                                      std::size_t) { self->written(error); });
    }

    void written(boost::system::error_code error) {
        // From here the session may be dropped for a new one. The timer still runs, so a TLS
        // shutdown that does not finish is ended at end_.
        writing_ = false;
        if (ended_ || error) {
            close();
            return;
        }
        stream_.async_shutdown(
            [self = shared_from_this()](boost::system::error_code) { self->close(); });
    }

    // Declared before timer_, which is built from its executor.
    net::TlsSocket stream_;
    boost::asio::steady_timer timer_;
    // The list as it was when the connection was accepted; a change to it takes effect with the
    // next connection.
    const std::shared_ptr<const std::vector<std::string>> operators_;
    const ConsoleApplication& application_;
    const ConsoleLimits& limits_;
    std::optional<core::SocketAddressV4> peer_;
    std::chrono::steady_clock::time_point end_;
    // The number is the buffer's maximum size, not a starting size.
    boost::beast::flat_buffer buffer_{8 * 1024};
    std::optional<http::request_parser<http::empty_body>> parser_;
    ConsoleHttpResponse response_;
    // Set in shaken() and acted on in read(); empty means that the client is an operator.
    std::optional<app::ConsoleRefusal> refusal_;
    bool shaken_ = false;
    bool writing_ = false;
    bool ended_ = false;
};

ConsoleServer::ConsoleServer(const core::SocketAddressV4& address, core::SslContextPtr context,
                             std::shared_ptr<const OperatorList> operators,
                             ConsoleApplication application, std::function<void()> look,
                             ConsoleLimits limits)
    : context_(std::move(context)),
      operators_(std::move(operators)),
      application_(std::move(application)),
      look_(std::move(look)),
      limits_(limits) {
    assert(context_ && operators_ && application_);
    const int fd = net::open_tcp_listener(address, console_backlog, "console listener");
    boost::system::error_code error;
    // Until the acceptor has taken it over, the descriptor has no owner, so the failure path must
    // close it by hand before throwing.
    acceptor_.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        throw core::StartupError(fmt::format("console listener {}: {}", address.to_string(),
                                             core::describe_os_error(error.value())));
    }
}

ConsoleServer::~ConsoleServer() {
    // stop() makes run() return without waiting for open connections. The join must be done before
    // any member is destroyed, since the thread uses them. A server that was never started has no
    // thread to join.
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ConsoleServer::start() {
    try {
        thread_ = std::thread([this] {
            // Keeps run() from returning when no operation is pending; only stop() ends it.
            auto keep_running = boost::asio::make_work_guard(io_);
            accept_next();
            if (look_) {
                // The first look comes at once and before io_.run(), so no handler runs until it
                // has returned.
                look_();
                look_later();
            }
            io_.run();
        });
    } catch (const std::system_error& error) {
        throw core::FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

// Can be called from another thread: the change is posted to the server's thread, the only one
// that reads context_ once it runs. Posted before start(), it waits for the thread.
void ConsoleServer::replace_context(core::SslContextPtr context) {
    assert(context);
    boost::asio::post(io_, [this, fresh = std::shared_ptr<SSL_CTX>(std::move(context))] {
        // A connection's SSL object holds its own reference to the context it was made from.
        context_ = fresh;
    });
}

// The next look is timed only after the last has returned, so two never overlap. They share the
// thread with the sessions: a slow look delays every answer.
void ConsoleServer::look_later() {
    look_timer_.expires_after(limits_.look_interval);
    look_timer_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            look_();
            look_later();
        }
    });
}

// Names the sessions that may go for a new connection: those not writing an answer.
void ConsoleServer::make_room() {
    core::make_room(sessions_, limits_.connections,
                    [](const ConsoleSession& session) { return !session.writing(); });
}

void ConsoleServer::accept_next() {
    core::accept_connections(acceptor_, retry_, [this](tcp::socket socket) {
        make_room();
        // If every session is writing, there may still be no place. The new connection is then
        // closed as its socket goes out of scope, and the limit holds.
        if (sessions_.size() < limits_.connections) {
            auto session = std::make_shared<ConsoleSession>(
                std::move(socket), context_.get(), operators_->names(), application_, limits_);
            sessions_.push_back(session);
            session->start();
        }
        assert(sessions_.size() <= limits_.connections);
    });
}

}  // namespace ostiar::console
