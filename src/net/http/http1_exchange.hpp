// One HTTP/1.x connection of any server here, the DCU listener's over TLS and the status
// socket's and metrics listener's without: one request at a time, time limits for the first
// request and between requests (or one request per connection), bounded headers and bodies, the
// refusals of requests that cannot be read, one writer for every answer, and a graceful close
// within a limit. What a request is answered with is up to the session that derives from it.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "net/http/deadline.hpp"
#include "net/http/http1_parse_error.hpp"
#include "net/http/http1_request.hpp"
#include "net/http/http1_response.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::net {

inline constexpr std::string_view http1_plain_text = "text/plain; charset=utf-8";

struct Http1Limits {
    Http1RequestLimits request;
    // From the start until the first request's first bytes; none: only the limit below.
    std::optional<std::chrono::milliseconds> first_bytes;
    // Until the first request is complete: from its first bytes when they have a limit of their
    // own, else from the start. Past it the request is answered 408 when `answer_late_first`.
    std::chrono::milliseconds first_request{5000};
    bool answer_late_first = true;
    // An idle connection between requests; none: one request per connection.
    std::optional<std::chrono::milliseconds> keep_alive;
    std::chrono::milliseconds write{30000};
    std::chrono::milliseconds close{5000};
    // From the start until the connection ends, whatever it is doing; none: no such bound.
    std::optional<std::chrono::milliseconds> whole;
};

// `Session` derives from this and from std::enable_shared_from_this<Session>, and has
// `void on_request(Http1Request&)`, which calls respond() once. `Stream` is TlsSocket or
// PlainSocket.
template <typename Session, typename Stream>
class Http1Exchange {
  public:
    Http1Exchange(const Http1Exchange&) = delete;
    Http1Exchange& operator=(const Http1Exchange&) = delete;

    // Idle between requests: closes now; otherwise once the request under way is answered.
    void stop_gracefully() {
        stopping_ = true;
        if (awaiting_ || (reading_ && buffer_.size() == 0 && parser_ && !parser_->got_some())) {
            cancel_read();
        }
    }

    void drop() { stream_.close(); }

    bool writing() const { return writing_; }  // from the answer's first write until it is written
    bool stopping() const { return stopping_; }

  protected:
    Http1Exchange(Stream stream, boost::asio::io_context& io, const Http1Limits& limits)
        : stream_(std::move(stream)),
          limits_(limits),
          deadline_(io, [this] { on_deadline(); }),
          end_(Deadline::Clock::now() + limits.whole.value_or(std::chrono::milliseconds::zero())) {}
    ~Http1Exchange() = default;

    void start() {
        if (limits_.first_bytes) {
            // The first bytes are awaited apart from the request, so that a connection that sends
            // nothing holds its place for the short limit only.
            await_request(*limits_.first_bytes, true);
        } else {
            read_request();
        }
    }

    // `version` is 10 or 11. The connection stays open only where `keep_alive` and the limits
    // allow it.
    template <typename AfterWrite>
    void respond(const HttpResponse& response, unsigned version, bool keep_alive,
                 AfterWrite after_write) {
        keep_alive = keep_alive && limits_.keep_alive.has_value();
        parser_.reset();
        assert(out_.empty());  // appended to: a leftover would go out again
        append_http1_response(out_, response, version, keep_alive);
        arm(limits_.write);
        writing_ = true;
        boost::asio::async_write(
            stream_, boost::asio::buffer(out_),
            [self = shared(), keep_alive, after_write = std::move(after_write)](
                boost::system::error_code error, std::size_t) mutable {
                after_write();  // written, or abandoned
                self->written(error, keep_alive);
            });
    }

    Stream stream_;

  private:
    std::shared_ptr<Session> shared() { return static_cast<Session&>(*this).shared_from_this(); }

    // Every limit ends by the bound on the whole connection, if there is one.
    void arm(std::chrono::milliseconds limit) {
        if (!limits_.whole) {
            deadline_.expire_after(limit);
            return;
        }
        const Deadline::Clock::duration left = end_ - Deadline::Clock::now();
        deadline_.expire_after(
            std::clamp<Deadline::Clock::duration>(left, Deadline::Clock::duration::zero(), limit));
    }

    std::chrono::milliseconds read_limit() const {
        assert(first_ || limits_.keep_alive);
        return first_ ? limits_.first_request : *limits_.keep_alive;
    }

    // Between requests the connection holds no read buffer and no parse in progress: it waits
    // for the socket first, with `limit` already running; `arm_read` gives the read its own
    // limit once the bytes are there.
    void await_request(std::chrono::milliseconds limit, bool arm_read) {
        assert(!parser_ && buffer_.size() == 0);
        reading_ = true;
        awaiting_ = true;
        timed_out_ = false;
        arm(limit);
        stream_.async_wait_readable([self = shared(), arm_read](boost::system::error_code error) {
            self->awaiting_ = false;
            if (error) {
                self->on_read(error);
                return;
            }
            self->read_request(arm_read);
        });
    }

    void read_request(bool arm_limit = true) {
        parser_.emplace();
        apply_limits(*parser_, limits_.request);
        reading_ = true;
        if (arm_limit) {
            timed_out_ = false;
            arm(read_limit());
        }
        boost::beast::http::async_read(stream_, buffer_, *parser_,
                                       [self = shared()](boost::system::error_code error,
                                                         std::size_t) { self->on_read(error); });
    }

    void cancel_read() {
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
    }

    // A request that did not come in time is cut off (answered 408 when it is the first and the
    // limits say so); a write or a close that takes too long drops the connection. Request bytes
    // waiting unread when the limit passes mean this worker is behind, not the client slow: it
    // waits again.
    void on_deadline() {
        if (reading_ && !stopping_ && stream_.peer_bytes_waiting()) {
            arm(read_limit());
            return;
        }
        if (reading_) {
            timed_out_ = true;
            cancel_read();
        } else {
            stream_.close();
        }
    }

    void on_read(boost::system::error_code error) {
        reading_ = false;
        deadline_.disarm();
        if (!error) {
            static_cast<Session&>(*this).on_request(parser_->get());
            return;
        }
        if (error == boost::asio::error::operation_aborted) {
            if (timed_out_ && first_ && !stopping_ && limits_.answer_late_first) {
                send_refusal(408);  // no complete first request in time
            } else {
                close();
            }
            return;
        }
        if (const std::optional<unsigned> status = parse_error_status(error)) {
            send_refusal(*status);
        } else {
            close();
        }
    }

    // Refusals of the HTTP layer itself: empty body, then the connection closes.
    void send_refusal(unsigned status) {
        respond(HttpResponse{status, {}, http1_plain_text}, 11, false, [] {});
    }

    void written(boost::system::error_code error, bool keep_alive) {
        writing_ = false;
        deadline_.disarm();
        std::string().swap(out_);  // idle connections stay small
        if (error) {
            return;
        }
        if (!keep_alive || stopping_) {
            close();
            return;
        }
        first_ = false;
        if (buffer_.size() == 0) {
            buffer_.shrink_to_fit();  // idle connections stay small
            await_request(*limits_.keep_alive, false);
            return;
        }
        read_request();  // pipelined: the next request is here already
    }

    // The stream's own close (TLS close_notify; a plain socket's linger) within the limit, then
    // the socket is closed whether the peer answered or not.
    void close() {
        if (closing_) {
            return;
        }
        closing_ = true;
        arm(limits_.close);
        stream_.async_shutdown([self = shared()](boost::system::error_code) {
            self->deadline_.disarm();
            self->stream_.close();
        });
    }

    const Http1Limits limits_;
    Deadline deadline_;
    const Deadline::Clock::time_point end_;  // of the whole connection, when it has a bound
    boost::beast::flat_buffer buffer_;
    std::optional<Http1RequestParser> parser_;
    std::string out_;  // the response being written
    bool first_ = true;
    bool reading_ = false;
    bool awaiting_ = false;  // waiting, without a buffer, for the next request's first bytes
    bool timed_out_ = false;
    bool writing_ = false;
    bool stopping_ = false;
    bool closing_ = false;
};

}  // namespace ostiar::net
