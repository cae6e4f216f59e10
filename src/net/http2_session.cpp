// HTTP/2 over TLS: the protocol (http2_protocol) fed from and drained to the TLS stream, on the
// worker's loop. Reading waits while the connection is past its header decoding budget, and a
// connection without requests ends at its idle limit.
#include <array>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/connection.hpp"
#include "net/http/deadline.hpp"
#include "net/http/http2_protocol.hpp"

namespace ostiar::net {

namespace {

using error_code = boost::system::error_code;

class Http2Session : public Connection, public std::enable_shared_from_this<Http2Session> {
  public:
    Http2Session(Worker& worker, TlsSocket stream, ConnectionToken token, ConnectionFacts facts)
        : worker_(worker),
          settings_(worker.connection_settings()),
          stream_(std::move(stream)),
          token_(std::move(token)),
          facts_(std::move(facts)),
          idle_(worker.io(), [this] { on_idle(); }),
          write_deadline_(worker.io(), [this] { drop(); }),
          header_budget_wait_(worker.io()),
          protocol_(
              settings_, worker.application(), worker.identified_clients(), facts_.peer_certificate,
              facts_.peer_address, [] { return Http2Protocol::Clock::now(); },
              [this] { on_request_activity(); }) {}

    ~Http2Session() override { worker_.remove(this); }

    void start() {
        worker_.add(this);
        if (!protocol_.start()) {
            drop();
            return;
        }
        if (worker_.stopping()) {
            stop_gracefully();
        }
        idle_.expire_after(settings_.http2_idle_timeout);
        flush();
        read();
    }

    void stop_gracefully() override {
        if (protocol_.go_away()) {
            flush();
        }
    }

    void drop() override {
        closed_ = true;
        idle_.disarm();
        write_deadline_.disarm();
        header_budget_wait_.cancel();
        stream_.close();
    }

    SSL* ssl() const override { return stream_.native_handle(); }
    const ConnectionFacts& facts() const override { return facts_; }

  private:
    void read() {
        stream_.async_wait_readable(
            [self = shared_from_this()](error_code error) { self->on_readable(error); });
    }

    // Reads into the worker's buffer and hands the bytes to nghttp2 at once, before any other
    // handler of the worker runs: an idle connection holds no read buffer of its own.
    void on_readable(error_code error) {
        if (error || closed_) {
            drop();
            return;
        }
        thread_local std::array<char, 16 * 1024> buffer;  // one TLS record
        const std::size_t size = stream_.read_now(boost::asio::buffer(buffer), error);
        if (error && error != boost::asio::error::would_block) {
            drop();
            return;
        }
        if (size > 0) {
            if (!protocol_.receive(reinterpret_cast<const std::uint8_t*>(buffer.data()), size)) {
                drop();
                return;
            }
            flush();
        }
        read_within_header_budget();
    }

    // Reads on once the connection's header budgets are back at zero. Until then its bytes wait in
    // the socket and TCP holds the client back: decoding costs at most the budgets' rates, plus
    // one read. A client that stays past them is cut off rather than held for good.
    void read_within_header_budget() {
        if (closed_ || !protocol_.reads_on()) {
            return;
        }
        const ReadVerdict verdict = protocol_.next_read();
        if (verdict.next == NextRead::now) {
            read();
            return;
        }
        if (verdict.next == NextRead::cut_off) {
            flush();  // the GOAWAY
            return;
        }
        header_budget_wait_.expires_after(verdict.wait);
        header_budget_wait_.async_wait([self = shared_from_this()](error_code error) {
            if (!error) {
                self->read_within_header_budget();
            }
        });
    }

    // Sends whatever nghttp2 has queued; closes once nghttp2 wants neither to read nor to write.
    void flush() {
        if (writing_ || closed_) {
            return;
        }
        if (!protocol_.take_output(write_buffer_)) {
            drop();
            return;
        }
        if (write_buffer_.empty()) {
            if (protocol_.done()) {
                close();
            }
            return;
        }
        writing_ = true;
        write_deadline_.expire_after(settings_.write_timeout);
        boost::asio::async_write(stream_, boost::asio::buffer(write_buffer_),
                                 [self = shared_from_this()](error_code error, std::size_t) {
                                     self->write_deadline_.disarm();
                                     self->writing_ = false;
                                     // Released, not kept: most connections wait idle now.
                                     std::string().swap(self->write_buffer_);
                                     if (error) {
                                         self->drop();
                                         return;
                                     }
                                     self->flush();
                                 });
    }

    // No request for the idle limit: GOAWAY, then the close after a grace, whatever streams are
    // still open (half-open, or waiting for a window that the client never opens).
    void on_idle() {
        if (idle_passed_) {
            drop();
            return;
        }
        idle_passed_ = true;
        stop_gracefully();
        if (!closed_) {
            idle_.expire_after(settings_.disconnect_timeout);
        }
    }

    // A request or its body arrived: the connection is in use.
    void on_request_activity() {
        if (!idle_passed_) {
            idle_.expire_after(settings_.http2_idle_timeout);
        }
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        idle_.disarm();
        // The TLS close_notify within the limit (the deadline drops the connection past it), then
        // the socket is closed whether the peer answered or not.
        write_deadline_.expire_after(settings_.disconnect_timeout);
        stream_.async_shutdown([self = shared_from_this()](error_code) {
            self->write_deadline_.disarm();
            self->stream_.close();
        });
    }

    Worker& worker_;
    const ConnectionSettings& settings_;
    TlsSocket stream_;
    ConnectionToken token_;
    ConnectionFacts facts_;
    Deadline idle_;            // no request for this long: GOAWAY; then, after a grace, the close
    Deadline write_deadline_;  // a write (or the close) that takes longer: drop
    boost::asio::steady_timer header_budget_wait_;  // until the budgets are back at zero
    std::string write_buffer_;
    bool writing_ = false;
    bool idle_passed_ = false;
    bool closed_ = false;
    // Last, so that it goes first: its streams are logged and its session ends before the
    // connection's socket and token do.
    Http2Protocol protocol_;
};

}  // namespace

void start_http2_session(Worker& worker, TlsSocket stream, ConnectionToken token,
                         ConnectionFacts facts) {
    std::make_shared<Http2Session>(worker, std::move(stream), std::move(token), std::move(facts))
        ->start();
}

}  // namespace ostiar::net
