/*
 * Carries HTTP exchanges over one TLS connection at a time, in HTTP/1.1 or HTTP/2, opened by a
 * send when there is none. An exchange waits in active_ until the TCP connect and the TLS
 * handshake are through; then pump() dispatches it, and callbacks on the io_context read and write
 * until complete() or fail_all() hands it to the done handler. active_ holds plain pointers, so
 * the caller keeps each exchange alive until then. Callbacks share ownership of their link and
 * give up when current() says it was dropped. There are no locks, so calls and callbacks must not
 * run at the same time.
 */
#include "client_connection.hpp"

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http1_client.hpp"
#include "http2_client.hpp"

namespace ostiar::dcusim {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// One TCP and TLS connection with its buffers and parser state. Pending handlers share ownership,
// so the stream and the buffers lent to asio outlive drop_link() until the last handler is gone. A
// reconnect makes a new Link, so phase only moves forward.
struct ClientConnection::Link {
    Link(asio::io_context& io, asio::ssl::context& context) : tls(io, context) {}

    enum class Phase { connecting, handshaking, ready, closed };

    TlsStream tls;
    Phase phase = Phase::connecting;
    Clock::time_point opened{};
    std::size_t responses = 0;
    // HTTP/1.1
    boost::beast::flat_buffer buffer;
    std::optional<Http1ResponseParser> parser;
    // HTTP/2
    std::unique_ptr<Http2Session> h2;
    std::vector<std::uint8_t> read_buffer;
    // The bytes of the write in progress. asio reads them in place, so they must not change until
    // its handler has run; further output goes to outbox meanwhile.
    std::vector<std::uint8_t> sending;
    std::vector<std::uint8_t> outbox;
    bool writing = false;
};

// session_ is taken from config_, because the parameter config has been moved from by then.
ClientConnection::ClientConnection(asio::io_context& io, ConnectionConfig config, DoneHandler done,
                                   ConnectedHandler connected)
    : io_(io),
      config_(std::move(config)),
      done_(std::move(done)),
      connected_(std::move(connected)),
      session_(config_.session) {
    active_.reserve(8);
    finished_.reserve(8);
}

ClientConnection::~ClientConnection() {
    drop_link();
}

bool ClientConnection::current(const LinkPtr& link) const {
    // A handler of a link that was dropped meanwhile has nothing left to do.
    return link == link_ && link->phase != Link::Phase::closed;
}

// Opens a connection when there is none. While one is still being set up, pump() does nothing, and
// the exchange goes out from on_handshake().
void ClientConnection::send(Exchange& exchange) {
    exchange.reset_result();
    active_.push_back(&exchange);
    if (!link_) {
        open();
    } else {
        pump();
    }
}

// Expects link_ to be empty; send() tests for that and link_failed() drops the old link first. The
// new link is stored before anything can fail, so that current() accepts it in the handlers.
void ClientConnection::open() {
    auto link = std::make_shared<Link>(io_, *config_.tls);
    link_ = link;
    // Taken before the connect, so the time passed to connected_ covers both the TCP connect and
    // the TLS handshake.
    link->opened = Clock::now();
    auto& socket = link->tls.next_layer();
    error_code error;
    socket.open(config_.server.protocol(), error);
    if (!error && config_.source) {
#ifdef IP_BIND_ADDRESS_NO_PORT
        // Lets the kernel pick the port at connect time, per destination, so many connections
        // from one source address do not run out of ports.
        int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#endif
        socket.bind(asio::ip::tcp::endpoint(*config_.source, 0), error);
    }
    if (error) {
        // Reported from the event loop, never from inside send(), so that a done handler that
        // sends again cannot recurse.
        asio::post(io_, [this, link, error] {
            if (current(link)) {
                link_failed(link, error);
            }
        });
        return;
    }
    prepare_tls_stream(link->tls, config_.server_check);
    // The last handshake's session, as a DCU offers it when it reconnects; a server that does
    // not take it makes a full handshake.
    if (session_) {
        // Has to happen before the handshake starts. OpenSSL takes its own reference, so session_
        // can be replaced later.
        SSL_set_session(link->tls.native_handle(), session_.get());
    }
    socket.async_connect(config_.server,
                         [this, link](const error_code& ec) { on_connect(link, ec); });
}

void ClientConnection::on_connect(const LinkPtr& link, const error_code& error) {
    if (!current(link)) {
        return;
    }
    if (error) {
        link_failed(link, error);
        return;
    }
    error_code ignored;
    // Sends small requests at once instead of letting Nagle's algorithm hold them back. A failure
    // costs only time, so it is ignored.
    link->tls.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    link->phase = Link::Phase::handshaking;
    link->tls.async_handshake(asio::ssl::stream_base::client,
                              [this, link](const error_code& ec) { on_handshake(link, ec); });
}

void ClientConnection::on_handshake(const LinkPtr& link, const error_code& error) {
    if (!current(link)) {
        return;
    }
    if (error) {
        link_failed(link, error);
        return;
    }
    // SSL_get1_session adds a reference, which the deleter given here releases. session_ belongs
    // to the connection object, not to the link, and so survives a reconnect.
    if (SSL_SESSION* session = SSL_get1_session(link->tls.native_handle())) {
        session_.reset(session, SSL_SESSION_free);
    }
    if (config_.keep_tls_info || config_.protocol == Protocol::http2) {
        tls_info_ = tls_info(link->tls);
        // HTTP/2 frames make sense only to a server that agreed to them, so any other choice ends
        // the link before the session is created.
        if (config_.protocol == Protocol::http2 && tls_info_.alpn != "h2") {
            fail_all(Failure::protocol,
                     tls_info_.alpn.empty()
                         ? "the server selected no application protocol (ALPN), not h2"
                         : fmt::format("the server selected {} (ALPN), not h2", tls_info_.alpn));
            return;
        }
    }
    link->phase = Link::Phase::ready;
    if (connected_) {
        connected_(Clock::now() - link->opened);
    }
    if (config_.protocol == Protocol::http2) {
        link->h2 = std::make_unique<Http2Session>();
        link->read_buffer.resize(16 * 1024);
        link->sending.reserve(4096);
        link->outbox.reserve(4096);
        pump();
        // Also sends what the session itself has to say when pump() dispatched nothing; if a write
        // is already running, this returns at once.
        http2_flush(link);
        http2_read(link);
    } else {
        pump();
    }
}

void ClientConnection::pump() {
    if (!link_ || link_->phase != Link::Phase::ready) {
        return;
    }
    if (config_.protocol == Protocol::http1) {
        // One request at a time on an HTTP/1.1 connection.
        bool busy = std::any_of(active_.begin(), active_.end(),
                                [](const Exchange* e) { return e->dispatched; });
        if (!busy && !active_.empty()) {
            dispatch(*active_.front());
        }
        return;
    }
    // HTTP/2 needs no waiting: each exchange not yet dispatched becomes a stream of its own beside
    // the running ones.
    for (std::size_t i = 0; i < active_.size(); ++i) {
        if (!active_[i]->dispatched) {
            dispatch(*active_[i]);
        }
    }
}

// Needs a link in phase ready. The exchange is marked before any I/O starts, so a later pump()
// does not send it twice.
void ClientConnection::dispatch(Exchange& exchange) {
    LinkPtr link = link_;
    exchange.dispatched = true;
    exchange.sent = Clock::now();
    if (config_.protocol == Protocol::http1) {
        // asio does not copy the text, so the request must stay alive and unchanged until the
        // write handler runs.
        const std::string& text = exchange.request->http1_text;
        asio::async_write(link->tls, asio::buffer(text),
                          [this, link, &exchange](const error_code& ec, std::size_t) {
                              if (!current(link)) {
                                  return;
                              }
                              if (ec) {
                                  link_failed(link, ec);
                                  return;
                              }
                              http1_read(link, exchange);
                          });
        return;
    }
    // A refused exchange is completed from the event loop, not here: complete() erases from
    // active_, which pump() is walking through at this point.
    if (!link->h2->submit(exchange)) {
        exchange.failure = Failure::protocol;
        asio::post(io_, [this, link, &exchange] {
            if (current(link)) {
                complete(exchange);
            }
        });
        return;
    }
    http2_flush(link);
}

// Reads one response. The parser is made anew since Beast's parsers serve a single message, while
// the buffer stays with the link because it may already hold bytes that follow this response.
void ClientConnection::http1_read(const LinkPtr& link, Exchange& exchange) {
    link->parser.emplace(exchange);
    http::async_read(link->tls, link->buffer, *link->parser,
                     [this, link, &exchange](const error_code& ec, std::size_t) {
                         if (!current(link)) {
                             return;
                         }
                         if (ec) {
                             link_failed(link, ec);
                             return;
                         }
                         ++link->responses;
                         bool keep_alive = link->parser->keep_alive();
                         link->parser.reset();
                         // Dropped before complete(), so that a done handler that sends again
                         // finds no link and opens a new one.
                         if (!keep_alive) {
                             drop_link();
                         }
                         complete(exchange);
                     });
}

// Keeps one read pending on the link; each handler starts the next after its data is dealt with.
// Finished streams are handed out before usable() is tested, so responses that arrived together
// with a GOAWAY still count, and only the remaining exchanges fail. The flush sends whatever the
// session queued in answer to the data.
void ClientConnection::http2_read(const LinkPtr& link) {
    link->tls.async_read_some(
        asio::buffer(link->read_buffer), [this, link](const error_code& ec, std::size_t size) {
            if (!current(link)) {
                return;
            }
            if (ec) {
                link_failed(link, ec);
                return;
            }
            std::string message;
            if (!link->h2->receive(link->read_buffer.data(), size, message)) {
                fail_all(Failure::protocol, message);
                return;
            }
            http2_completed(link);
            if (!current(link)) {
                return;
            }
            if (!link->h2->usable()) {
                fail_all(Failure::closed, "the server ended the HTTP/2 connection (GOAWAY)");
                return;
            }
            http2_flush(link);
            http2_read(link);
        });
}

void ClientConnection::http2_completed(const LinkPtr& link) {
    // The list is swapped out of the session first, because complete() runs the done handler and
    // pump(), which can submit to that same session during the loop.
    finished_.clear();
    finished_.swap(link->h2->completed());
    for (Exchange* exchange : finished_) {
        link->responses += exchange->failure == Failure::none ? 1 : 0;
        complete(*exchange);
        if (!current(link)) {
            // complete() dropped the link (one request per connection, or the runner closed
            // it); the rest of the list belongs to it and was failed there.
            break;
        }
    }
    finished_.clear();
    if (current(link)) {
        // Give the session its list back so that its capacity is reused.
        finished_.swap(link->h2->completed());
    }
}

// Runs at most one write at a time, as writes on one stream must not overlap. A call during a
// write returns at once; its output is not lost, since the write handler calls this again and
// takes what has gathered. The chain ends when the session has nothing more to send.
void ClientConnection::http2_flush(const LinkPtr& link) {
    if (link->writing || !current(link)) {
        return;
    }
    std::string message;
    if (!link->h2->take_output(link->outbox, message)) {
        fail_all(Failure::protocol, message);
        return;
    }
    if (link->outbox.empty()) {
        return;
    }
    link->sending.swap(link->outbox);
    link->outbox.clear();
    link->writing = true;
    asio::async_write(link->tls, asio::buffer(link->sending),
                      [this, link](const error_code& ec, std::size_t) {
                          link->writing = false;
                          link->sending.clear();
                          if (!current(link)) {
                              return;
                          }
                          if (ec) {
                              link_failed(link, ec);
                              return;
                          }
                          http2_flush(link);
                      });
}

// Turns an error into a failure kind by how far the link had come: connect, then TLS, then the
// open connection. Callers have checked current(), so the link is the live one.
void ClientConnection::link_failed(const LinkPtr& link, const error_code& error) {
    using Phase = Link::Phase;
    if (link->phase == Phase::connecting) {
        fail_all(Failure::connect,
                 fmt::format("cannot connect to {}:{}: {}", config_.server.address().to_string(),
                             config_.server.port(), error.message()));
        return;
    }
    if (link->phase == Phase::handshaking) {
        fail_all(Failure::tls, "TLS handshake failed: " + tls_error_text(error, link->tls));
        return;
    }
    if (is_tls_error(error)) {
        fail_all(Failure::tls, "TLS error: " + tls_error_text(error, link->tls));
        return;
    }
    bool closed = error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
                  error == asio::error::connection_reset || error == asio::error::broken_pipe;
    // A kept-alive HTTP/1.1 connection that the server closed just before our request arrived:
    // send the request once more on a fresh connection, as HTTP clients do for a GET.
    if (closed && config_.protocol == Protocol::http1 && link->responses > 0 && !active_.empty() &&
        active_.front()->dispatched && !active_.front()->retried && active_.front()->status == 0) {
        // The exchange stays in active_, so pump() sends it again after the new handshake. retried
        // allows this once per exchange; the new link also starts with responses at 0, which alone
        // would rule out a repeat before its first response.
        Exchange& exchange = *active_.front();
        drop_link();
        exchange.retried = true;
        exchange.dispatched = false;
        open();
        return;
    }
    if (closed) {
        fail_all(Failure::closed,
                 "connection closed by the server before the response was complete");
        return;
    }
    // An error of Beast's HTTP category, such as a malformed header, is a protocol failure; what
    // is left, such as a network error, counts as closed.
    fail_all(error.category() ==
                     boost::beast::http::make_error_code(http::error::end_of_stream).category()
                 ? Failure::protocol
                 : Failure::closed,
             "connection failed: " + error.message());
}

// Ends the link and reports every active exchange. The order matters: the link is gone and active_
// is empty before the first done handler runs, so a handler can send at once, which opens a new
// connection and fills a new list. All exchanges get their failure first, so no handler sees one
// half marked.
void ClientConnection::fail_all(Failure failure, const std::string& message) {
    drop_link();
    std::vector<Exchange*> failed;
    failed.swap(active_);
    active_.reserve(failed.capacity());
    for (Exchange* exchange : failed) {
        exchange->failure = failure;
        exchange->message = message;
    }
    for (Exchange* exchange : failed) {
        done_(*exchange);
    }
}

// Hands back one exchange. It does nothing when the exchange is no longer active. The exchange
// leaves active_ before done_ runs, so the handler can send the same one again. Example for
// HTTP/1.1 with A and B queued: A is erased, its handler sends C, and that send dispatches B; the
// pump() at the end then finds B busy and leaves C waiting.
void ClientConnection::complete(Exchange& exchange) {
    auto at = std::find(active_.begin(), active_.end(), &exchange);
    if (at == active_.end()) {
        return;
    }
    active_.erase(at);
    if (config_.close_after_response && active_.empty()) {
        drop_link();
    }
    done_(exchange);
    pump();
}

// Has no timer of its own; the caller passes the time, and a deadline equal to now is already
// late.
void ClientConnection::expire(Clock::time_point now) {
    bool any = std::any_of(active_.begin(), active_.end(),
                           [now](const Exchange* e) { return e->deadline <= now; });
    if (!any) {
        return;
    }
    using Phase = Link::Phase;
    Phase phase = link_ ? link_->phase : Phase::closed;
    if (phase == Phase::ready && config_.protocol == Protocol::http2) {
        // Only the late streams are given up; the connection carries on with the others.
        LinkPtr link = link_;
        // Collected first, because complete() erases from active_ and would upset a loop over it.
        std::vector<Exchange*> late;
        for (Exchange* exchange : active_) {
            if (exchange->deadline <= now) {
                late.push_back(exchange);
            }
        }
        for (Exchange* exchange : late) {
            link->h2->cancel(*exchange);
            exchange->failure = Failure::timeout;
            exchange->message = fmt::format("no response within {} ms", config_.timeout_ms);
            if (current(link)) {
                complete(*exchange);
            }
        }
        // Sends what cancelling the streams left in the session.
        http2_flush(link);
        return;
    }
    std::string message;
    switch (phase) {
        case Phase::connecting:
            message = fmt::format("no TCP connection within {} ms", config_.timeout_ms);
            break;
        case Phase::handshaking:
            message = fmt::format("TLS handshake not complete within {} ms", config_.timeout_ms);
            break;
        default:
            message = fmt::format("no response within {} ms", config_.timeout_ms);
            break;
    }
    // Here one late exchange ends the link, and the others fail with it: before the handshake is
    // done they all wait for the same connection, and an HTTP/1.1 response cannot be skipped to
    // reach the next.
    fail_all(Failure::timeout, message);
}

// Active exchanges are reported as closed. With none active, the idle link is dropped without a
// call to the done handler.
void ClientConnection::close() {
    if (!active_.empty()) {
        fail_all(Failure::closed, "connection closed by the client");
    }
    drop_link();
}

// Closes without reporting to anyone; callers that have exchanges to fail do that themselves. The
// phase is set before the reference is given up, so handlers that still hold the link see it as
// closed. Closing the socket makes pending operations end with an error, and current() then turns
// their handlers away. Errors are ignored because the socket may never have been connected. A
// second call finds link_ empty and returns.
void ClientConnection::drop_link() {
    if (!link_) {
        return;
    }
    link_->phase = Link::Phase::closed;
    error_code ignored;
    auto& socket = link_->tls.next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    link_.reset();
}

}  // namespace ostiar::dcusim
