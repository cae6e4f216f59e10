// HTTP/1.x over TLS with Beast: one request at a time, a time limit for the first request (408),
// keep-alive between requests, bounded headers and bodies.
#include <cassert>
#include <memory>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/access_log.hpp"
#include "net/connection.hpp"
#include "net/deadline.hpp"
#include "net/http1_parse_error.hpp"
#include "net/http1_response.hpp"
#include "net/http_message.hpp"
#include "net/identified_peers.hpp"
#include "net/tls_close.hpp"

namespace ostiar::net {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

class Http1Session : public Connection, public std::enable_shared_from_this<Http1Session> {
  public:
    Http1Session(Worker& worker, TlsSocket stream, ConnectionToken token, ConnectionFacts facts)
        : worker_(worker),
          settings_(worker.connection_settings()),
          stream_(std::move(stream)),
          token_(std::move(token)),
          facts_(std::move(facts)),
          deadline_(worker.io(), [this] { on_deadline(); }) {}

    ~Http1Session() override { worker_.remove(this); }

    void start() {
        worker_.add(this);
        read_request();
    }

    void stop_gracefully() override {
        stopping_ = true;
        if (awaiting_ || (reading_ && buffer_.size() == 0 && parser_ && !parser_->got_some())) {
            cancel_read();  // idle between requests: close now
        }
    }

    void drop() override { stream_.close(); }

    SSL* ssl() const override { return stream_.native_handle(); }
    const ConnectionFacts& facts() const override { return facts_; }

  private:
    // Between requests the connection holds no read buffer and no parse in progress: it waits
    // for the socket first, with the keep-alive limit already running.
    void await_request() {
        assert(!parser_ && buffer_.size() == 0);
        reading_ = true;
        awaiting_ = true;
        timed_out_ = false;
        deadline_.expire_after(read_limit());
        stream_.async_wait_readable([self = shared_from_this()](beast::error_code error) {
            self->awaiting_ = false;
            if (error) {
                self->on_read(error);
                return;
            }
            self->read_request(false);
        });
    }

    void read_request(bool arm_limit = true) {
        parser_.emplace();
        parser_->header_limit(settings_.header_limit);
        parser_->body_limit(settings_.body_limit);
        reading_ = true;
        if (arm_limit) {
            timed_out_ = false;
            deadline_.expire_after(read_limit());
        }
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_read(error);
                         });
    }

    std::chrono::milliseconds read_limit() const {
        return first_ ? settings_.client_timeout : settings_.keep_alive;
    }

    void cancel_read() {
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
    }

    // A request that did not come in time is cut off (answered 408 when it is the first); a
    // write or a close that takes too long drops the connection. Request bytes waiting unread
    // when the limit passes mean this worker is behind, not the client slow: it waits again.
    void on_deadline() {
        if (reading_ && !stopping_ && stream_.peer_bytes_waiting()) {
            deadline_.expire_after(read_limit());
            return;
        }
        if (reading_) {
            timed_out_ = true;
            cancel_read();
        } else {
            stream_.close();
        }
    }

    void on_read(beast::error_code error) {
        reading_ = false;
        deadline_.disarm();
        if (!error) {
            handle_request();
            return;
        }
        if (error == boost::asio::error::operation_aborted) {
            if (timed_out_ && first_ && !stopping_) {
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

    void handle_request() {
        const auto arrived = std::chrono::steady_clock::now();
        auto& message = parser_->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        const RequestTarget target = split_target(message.target());
        request.path = target.path;
        request.query = target.query;
        request.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
        if (auto it = message.find(http::field::referer); it != message.end()) {
            request.referer = std::string(it->value());
        }
        if (auto it = message.find(http::field::user_agent); it != message.end()) {
            request.user_agent = std::string(it->value());
        }
        request.peer_certificate = facts_.peer_certificate;
        request.peer_address = facts_.peer_address;
        HttpResponse response = worker_.application()(request);
        remember_if_identified(response, facts_.peer_address);
        const bool keep_alive =
            message.keep_alive() && !stopping_ && !worker_.stopping() && !response.close_connection;
        const unsigned status = response.status;
        const std::size_t size = response.body.size();
        write(std::move(response), message.version(), keep_alive,
              [request = std::move(request), status, size, arrived] {
                  log_access(request, status, size, arrived);
              });
    }

    // Refusals of the HTTP layer itself: empty body, then the connection closes.
    void send_refusal(unsigned status) {
        write(HttpResponse{status, {}, plain_text}, 11, false, [] {});
    }

    template <typename AfterWrite>
    void write(HttpResponse response, unsigned version, bool keep_alive, AfterWrite after_write) {
        parser_.reset();
        assert(out_.empty());  // appended to: a leftover would go out again
        append_http1_response(out_, response, version, keep_alive);
        deadline_.expire_after(settings_.write_timeout);
        boost::asio::async_write(
            stream_, boost::asio::buffer(out_),
            [self = shared_from_this(), keep_alive, after_write = std::move(after_write)](
                beast::error_code error, std::size_t) mutable {
                self->deadline_.disarm();
                after_write();                   // written, or abandoned
                std::string().swap(self->out_);  // idle connections stay small
                if (error) {
                    return;
                }
                if (!keep_alive || self->stopping_) {
                    self->close();
                    return;
                }
                self->first_ = false;
                if (self->buffer_.size() == 0) {
                    self->buffer_.shrink_to_fit();  // idle connections stay small
                    self->await_request();
                    return;
                }
                self->read_request();  // pipelined: the next request is here already
            });
    }

    void close() {
        if (closing_) {
            return;
        }
        closing_ = true;
        close_tls_within(shared_from_this(), stream_, deadline_, settings_.disconnect_timeout);
    }

    Worker& worker_;
    const ConnectionSettings& settings_;
    TlsSocket stream_;
    ConnectionToken token_;
    ConnectionFacts facts_;
    Deadline deadline_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string out_;  // the response being written
    bool first_ = true;
    bool reading_ = false;
    bool awaiting_ = false;  // waiting, without a buffer, for the next request's first bytes
    bool timed_out_ = false;
    bool stopping_ = false;
    bool closing_ = false;
};

}  // namespace

void start_http1_session(Worker& worker, TlsSocket stream, ConnectionToken token,
                         ConnectionFacts facts) {
    std::make_shared<Http1Session>(worker, std::move(stream), std::move(token), std::move(facts))
        ->start();
}

}  // namespace ostiar::net
