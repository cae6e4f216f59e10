// HTTP/2 over TLS with an nghttp2 server session, fed from and drained to the TLS stream. Requests
// are answered as soon as their headers (and body, which is discarded) are complete. Header lists
// are bounded as they are decoded, header decoding per second is bounded per connection, and a
// connection without requests ends at its idle limit.
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <nghttp2/nghttp2.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/access_log.hpp"
#include "net/connection.hpp"
#include "net/deadline.hpp"
#include "net/header_decoding_budget.hpp"
#include "net/http2_memory.hpp"
#include "net/http_message.hpp"
#include "net/identified_peers.hpp"
#include "net/tls_close.hpp"

namespace ostiar::net {

namespace {

using error_code = boost::system::error_code;

// One request and its response, owned by nghttp2's stream user data until the stream closes.
struct Http2Stream {
    HttpRequest request;
    std::chrono::steady_clock::time_point arrived;
    HttpResponse response;
    std::size_t sent = 0;
    std::size_t header_bytes = 0;  // decoded so far, counted as SETTINGS_MAX_HEADER_LIST_SIZE is
    std::array<char, 4> status_text{};
    std::array<char, 24> length_text{};
    bool answered = false;
    bool logged = false;
};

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
          header_budget_limits_{
              {settings_.http2_received_bytes_per_second, settings_.http2_received_burst},
              {settings_.http2_header_bytes_per_second, settings_.http2_header_burst},
              settings_.http2_over_header_budget_grace},
          header_budget_(
              full_header_decoding_budget(header_budget_limits_, ByteBudget::Clock::now())),
          header_budget_wait_(worker.io()) {}

    ~Http2Session() override {
        worker_.remove(this);
        for (auto& [id, stream] : streams_) {
            log_once(*stream);  // abandoned with the connection
        }
        if (session_ != nullptr) {
            nghttp2_session_del(session_);
        }
    }

    void start() {
        worker_.add(this);
        if (!create_session()) {
            drop();
            return;
        }
        nghttp2_settings_entry entries[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.http2_max_concurrent_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.header_limit},
            // No HPACK dynamic table: a DCU's few short headers gain little from it, and every
            // idle connection would keep the entries.
            {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
        if (worker_.stopping()) {
            stop_gracefully();
        }
        idle_.expire_after(settings_.http2_idle_timeout);
        flush();
        read();
    }

    void stop_gracefully() override {
        if (session_ != nullptr && !goaway_sent_) {
            goaway_sent_ = true;
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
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
    bool create_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return false;
        }
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);

        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        // nghttp2's flood protections, stated here so that they stay on: queued control frames,
        // SETTINGS entries, CONTINUATION frames and rapid stream resets are bounded; a client that
        // exceeds them gets GOAWAY and the connection closes.
        nghttp2_option_set_max_outbound_ack(option, 1000);
        nghttp2_option_set_max_settings(option, 32);
        nghttp2_option_set_max_continuations(option, 8);
        nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
        // The response encoder keeps no dynamic table, whatever size the client announces: the
        // responses are a few short headers, and an idle connection holds no table.
        nghttp2_option_set_max_deflate_dynamic_table_size(option, 0);
        int result =
            nghttp2_session_server_new3(&session_, callbacks, this, option, http2_memory());
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        return result == 0;
    }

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
            received_bytes_ += size;
            // Counted before nghttp2 sees them: it decodes the rest of a header block whose
            // stream it reset or refused without telling any callback.
            spend_received_bytes(header_budget_, size);
            auto consumed = nghttp2_session_mem_recv(
                session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), size);
            if (consumed < 0) {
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
        if (closed_ || cut_off_ || nghttp2_session_want_read(session_) == 0) {
            return;
        }
        const ReadVerdict verdict =
            next_read(header_budget_, header_budget_limits_, ByteBudget::Clock::now());
        if (verdict.next == NextRead::now) {
            read();
            return;
        }
        if (verdict.next == NextRead::cut_off) {
            cut_off_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
            flush();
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
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto length = nghttp2_session_mem_send(session_, &data);
            if (length < 0) {
                drop();
                return;
            }
            if (length == 0) {
                break;
            }
            write_buffer_.append(reinterpret_cast<const char*>(data),
                                 static_cast<std::size_t>(length));
        }
        if (write_buffer_.empty()) {
            if (nghttp2_session_want_read(session_) == 0 &&
                nghttp2_session_want_write(session_) == 0) {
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

    // Counts a decoded header against its stream's list limit, the connection's expansion bound
    // and its header budget. HPACK lets one received byte name a 4 KiB table entry again, so the
    // limits are checked per header, before anything is copied: the stream is reset as soon as
    // its list is over the limit (the rest of its block is decoded without callbacks, to keep the
    // table in step), and a connection that makes far more header bytes than it sends is ended.
    // Only decoded bytes are spent here; reading waits for the budgets (read_within_header_budget).
    int count_header(std::int32_t stream_id, Http2Stream& stream, std::size_t size) {
        stream.header_bytes += size;
        decoded_bytes_ += size;
        spend_decoded_bytes(header_budget_, size);
        const std::uint64_t allowance = 4 * std::uint64_t{settings_.header_limit};
        if (decoded_bytes_ > allowance + settings_.http2_header_expansion_limit * received_bytes_) {
            // GOAWAY goes out, and nothing more that the client sent is decoded.
            cut_off_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_PAUSE;
        }
        if (stream.header_bytes > settings_.header_limit) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id,
                                      NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        idle_.disarm();
        close_tls_within(shared_from_this(), stream_, write_deadline_,
                         settings_.disconnect_timeout);
    }

    void answer(std::int32_t stream_id, Http2Stream& stream) {
        stream.answered = true;
        stream.arrived = std::chrono::steady_clock::now();
        stream.request.peer_certificate = facts_.peer_certificate;
        stream.request.peer_address = facts_.peer_address;
        stream.request.version = HttpVersion::Http2;
        stream.response = worker_.application()(stream.request);
        remember_if_identified(worker_.identified_clients(), stream.response, facts_.peer_address);

        auto status = std::to_chars(stream.status_text.data(),
                                    stream.status_text.data() + stream.status_text.size(),
                                    stream.response.status);
        auto length = std::to_chars(stream.length_text.data(),
                                    stream.length_text.data() + stream.length_text.size(),
                                    stream.response.body.size());
        auto header = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
        };
        nghttp2_nv headers[3];
        std::size_t count = 0;
        headers[count++] = header(
            ":status",
            std::string_view(stream.status_text.data(),
                             static_cast<std::size_t>(status.ptr - stream.status_text.data())));
        headers[count++] = header(
            "content-length",
            std::string_view(stream.length_text.data(),
                             static_cast<std::size_t>(length.ptr - stream.length_text.data())));
        if (stream.response.content_type) {
            headers[count++] = header("content-type", *stream.response.content_type);
        }
        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = read_body;
        nghttp2_submit_response(session_, stream_id, headers, count,
                                stream.response.body.empty() ? nullptr : &body);
    }

    // After an answer that ends the connection: GOAWAY goes out behind it, the streams already
    // taken are answered, and the connection closes once they are (flush). Called from nghttp2's
    // send callback, so it only queues.
    void refuse_new_streams() {
        if (!goaway_sent_) {
            goaway_sent_ = true;
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
        }
    }

    void log_once(Http2Stream& stream) {
        if (stream.answered && !stream.logged) {
            stream.logged = true;
            log_access(stream.request, stream.response.status, stream.response.body.size(),
                       stream.arrived);
        }
    }

    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static Http2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
        return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto& stream = self(user_data).streams_[frame->hd.stream_id];
            stream = std::make_unique<Http2Stream>();
            nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
        }
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                         const std::uint8_t* name_data, std::size_t name_length,
                         const std::uint8_t* value_data, std::size_t value_length, std::uint8_t,
                         void* user_data) {
        Http2Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        constexpr std::size_t entry_overhead = 32;  // per header, as the list size counts it
        if (int refused = self(user_data).count_header(frame->hd.stream_id, *stream,
                                                       name_length + value_length + entry_overhead);
            refused != 0) {
            return refused;
        }
        std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
        std::string_view value(reinterpret_cast<const char*>(value_data), value_length);
        HttpRequest& request = stream->request;
        if (name == ":method") {
            request.method = value;
        } else if (name == ":path") {
            const RequestTarget target = split_target(value);
            request.path = target.path;
            request.query = target.query;
        } else if (name == "referer") {
            request.referer = std::string(value);
        } else if (name == "user-agent") {
            request.user_agent = std::string(value);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                             void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
            self(user_data).on_request_activity();
        }
        const bool request_complete =
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!request_complete) {
            return 0;
        }
        Http2Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream != nullptr && !stream->answered) {
            self(user_data).answer(frame->hd.stream_id, *stream);
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                             void* user_data) {
        const bool response_complete =
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (response_complete) {
            if (Http2Stream* stream = stream_of(session, frame->hd.stream_id)) {
                self(user_data).log_once(*stream);
                if (stream->response.close_connection) {
                    self(user_data).refuse_new_streams();
                }
            }
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                               void* user_data) {
        if (Http2Stream* stream = stream_of(session, stream_id)) {
            self(user_data).log_once(*stream);  // abandoned before its response was sent
            nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
            self(user_data).streams_.erase(stream_id);
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
        auto* stream = static_cast<Http2Stream*>(source->ptr);
        const std::string& body = stream->response.body;
        const std::size_t size = std::min(length, body.size() - stream->sent);
        std::memcpy(buffer, body.data() + stream->sent, size);
        stream->sent += size;
        if (stream->sent == body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(size);
    }

    Worker& worker_;
    const ConnectionSettings& settings_;
    TlsSocket stream_;
    ConnectionToken token_;
    ConnectionFacts facts_;
    Deadline idle_;            // no request for this long: GOAWAY; then, after a grace, the close
    Deadline write_deadline_;  // a write (or the close) that takes longer: drop
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
    std::string write_buffer_;
    bool writing_ = false;
    std::uint64_t received_bytes_ = 0;  // of HTTP/2 frames, for the expansion bound
    std::uint64_t decoded_bytes_ = 0;   // of header lists, as they are counted against the limit
    const HeaderDecodingLimits header_budget_limits_;
    HeaderDecodingBudget header_budget_;            // header decoding the client may still cost
    boost::asio::steady_timer header_budget_wait_;  // until the budgets are back at zero
    bool goaway_sent_ = false;
    bool idle_passed_ = false;
    bool cut_off_ = false;  // decoding stopped for good; the close follows the GOAWAY
    bool closed_ = false;
};

}  // namespace

void start_http2_session(Worker& worker, TlsSocket stream, ConnectionToken token,
                         ConnectionFacts facts) {
    std::make_shared<Http2Session>(worker, std::move(stream), std::move(token), std::move(facts))
        ->start();
}

}  // namespace ostiar::net
