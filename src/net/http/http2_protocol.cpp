#include "net/http/http2_protocol.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "net/http/access_log.hpp"
#include "net/http/http2_memory.hpp"
#include "net/http/identified_response.hpp"

namespace ostiar::net {

// One request and its response, owned by nghttp2's stream user data until the stream closes.
struct Http2Stream {
    HttpRequest request;
    Http2Protocol::Clock::time_point arrived;
    HttpResponse response;
    std::size_t sent = 0;
    std::size_t header_bytes = 0;  // decoded so far, counted as SETTINGS_MAX_HEADER_LIST_SIZE is
    std::array<char, 4> status_text{};
    std::array<char, 24> length_text{};
    bool answered = false;
    bool logged = false;
};

namespace {

Http2Protocol& self(void* user_data) {
    return *static_cast<Http2Protocol*>(user_data);
}

Http2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

void log_once(Http2Stream& stream) {
    if (stream.answered && !stream.logged) {
        stream.logged = true;
        log_access(stream.request, stream.response.status, stream.response.body.size(),
                   stream.arrived);
    }
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    const std::string& body = stream->response.body;
    assert(stream->sent <= body.size());
    const std::size_t size = std::min(length, body.size() - stream->sent);
    std::memcpy(buffer, body.data() + stream->sent, size);
    stream->sent += size;
    if (stream->sent == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

Http2Protocol::Http2Protocol(const ConnectionSettings& settings, const Application& application,
                             IdentifiedClients* identified, PeerCertificateSlot peer_certificate,
                             std::optional<core::SocketAddressV4> peer_address,
                             std::function<Clock::time_point()> now,
                             std::function<void()> on_request_activity)
    : settings_(settings),
      application_(application),
      identified_(identified),
      peer_certificate_(std::move(peer_certificate)),
      peer_address_(std::move(peer_address)),
      now_(std::move(now)),
      on_request_activity_(std::move(on_request_activity)),
      header_budget_limits_{
          {settings_.http2_received_bytes_per_second, settings_.http2_received_burst},
          {settings_.http2_header_bytes_per_second, settings_.http2_header_burst},
          settings_.http2_over_header_budget_grace},
      header_budget_(full_header_decoding_budget(header_budget_limits_, now_())) {}

Http2Protocol::~Http2Protocol() {
    for (auto& [id, stream] : streams_) {
        log_once(*stream);  // abandoned with the connection
    }
    if (session_ != nullptr) {
        nghttp2_session_del(session_);
    }
}

bool Http2Protocol::start() {
    assert(session_ == nullptr);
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
    const int result =
        nghttp2_session_server_new3(&session_, callbacks, this, option, http2_memory());
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (result != 0) {
        session_ = nullptr;
        return false;
    }

    nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.http2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.header_limit},
        // No HPACK dynamic table: a DCU's few short headers gain little from it, and every idle
        // connection would keep the entries.
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    return true;
}

bool Http2Protocol::receive(const std::uint8_t* data, std::size_t size) {
    assert(session_ != nullptr);
    received_bytes_ += size;
    // Counted before nghttp2 sees them: it decodes the rest of a header block whose stream it
    // reset or refused without telling any callback.
    spend_received_bytes(header_budget_, size);
    return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

bool Http2Protocol::take_output(std::string& out) {
    assert(session_ != nullptr);
    for (;;) {
        const std::uint8_t* data = nullptr;
        const auto length = nghttp2_session_mem_send(session_, &data);
        if (length < 0) {
            return false;
        }
        if (length == 0) {
            return true;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
}

bool Http2Protocol::go_away() {
    if (session_ == nullptr || goaway_sent_) {
        return false;
    }
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    return true;
}

bool Http2Protocol::reads_on() const {
    return !cut_off_ && nghttp2_session_want_read(session_) != 0;
}

ReadVerdict Http2Protocol::next_read() {
    const ReadVerdict verdict = net::next_read(header_budget_, header_budget_limits_, now_());
    if (verdict.next == NextRead::cut_off) {
        cut_off();
    }
    return verdict;
}

bool Http2Protocol::done() const {
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

// GOAWAY goes out, and nothing more that the client sent is decoded.
void Http2Protocol::cut_off() {
    cut_off_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

// Counts a decoded header against its stream's list limit, the connection's expansion bound and
// its header budget. HPACK lets one received byte name a 4 KiB table entry again, so the limits are
// checked per header, before anything is copied: the stream is reset as soon as its list is over
// the limit (the rest of its block is decoded without callbacks, to keep the table in step), and a
// connection that makes far more header bytes than it sends is ended. Only decoded bytes are spent
// here; reading waits for the budgets (next_read).
int Http2Protocol::count_header(std::int32_t stream_id, Http2Stream& stream, std::size_t size) {
    stream.header_bytes += size;
    decoded_bytes_ += size;
    spend_decoded_bytes(header_budget_, size);
    const std::uint64_t allowance = 4 * std::uint64_t{settings_.header_limit};
    if (decoded_bytes_ > allowance + settings_.http2_header_expansion_limit * received_bytes_) {
        cut_off();
        return NGHTTP2_ERR_PAUSE;
    }
    if (stream.header_bytes > settings_.header_limit) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id,
                                  NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
}

void Http2Protocol::answer(std::int32_t stream_id, Http2Stream& stream) {
    stream.answered = true;
    stream.arrived = now_();
    stream.request.peer_certificate = peer_certificate_;
    stream.request.peer_address = peer_address_;
    stream.request.version = HttpVersion::Http2;
    stream.response = application_(stream.request);
    remember_if_identified(identified_, stream.response, peer_address_);

    auto status = std::to_chars(stream.status_text.data(),
                                stream.status_text.data() + stream.status_text.size(),
                                stream.response.status);
    auto length = std::to_chars(stream.length_text.data(),
                                stream.length_text.data() + stream.length_text.size(),
                                stream.response.body.size());
    assert(status.ec == std::errc() && length.ec == std::errc());
    auto header = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                          name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
    };
    nghttp2_nv headers[3];
    std::size_t count = 0;
    headers[count++] =
        header(":status",
               std::string_view(stream.status_text.data(),
                                static_cast<std::size_t>(status.ptr - stream.status_text.data())));
    headers[count++] =
        header("content-length",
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

// After an answer that ends the connection: GOAWAY goes out behind it, the streams already taken
// are answered, and the connection closes once they are. Called from nghttp2's send callback, so
// it only queues.
void Http2Protocol::refuse_new_streams() {
    (void)go_away();
}

int Http2Protocol::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                    void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto& stream = self(user_data).streams_[frame->hd.stream_id];
        stream = std::make_unique<Http2Stream>();
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    }
    return 0;
}

int Http2Protocol::on_header(nghttp2_session* session, const nghttp2_frame* frame,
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

int Http2Protocol::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        self(user_data).on_request_activity_) {
        self(user_data).on_request_activity_();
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

int Http2Protocol::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
    const bool response_complete =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (response_complete) {
        if (Http2Stream* stream = stream_of(session, frame->hd.stream_id)) {
            log_once(*stream);
            if (stream->response.close_connection) {
                self(user_data).refuse_new_streams();
            }
        }
    }
    return 0;
}

int Http2Protocol::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                                   void* user_data) {
    if (Http2Stream* stream = stream_of(session, stream_id)) {
        log_once(*stream);  // abandoned before its response was sent
        nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
        self(user_data).streams_.erase(stream_id);
    }
    return 0;
}

}  // namespace ostiar::net
