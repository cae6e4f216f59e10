#include "http2_client.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace ostiar::dcusim {

namespace {

struct CallbacksFree {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};

Exchange* exchange_of(nghttp2_session* session, std::int32_t stream_id) {
    auto* exchange =
        static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream_id));
    // An exchange is reused for the next request once it is done; a late frame of a stream it
    // gave up must not reach its new request.
    return exchange != nullptr && exchange->stream_id == stream_id ? exchange : nullptr;
}

}  // namespace

Http2Session::Http2Session() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) {
        throw std::bad_alloc();
    }
    // nghttp2 copies the table into the session, so it can be freed when the constructor ends, and
    // a throw below frees it too.
    std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(raw);
    nghttp2_session_callbacks_set_on_header_callback(raw, &Http2Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &Http2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, &Http2Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &Http2Session::on_frame_recv);
    if (nghttp2_session_client_new(&session_, raw, this) != 0) {
        throw std::bad_alloc();
    }
    // The stream limit bounds the streams the server may open, not the requests submitted here.
    // The frame leaves with the first take_output, behind the client preface that nghttp2 adds
    // itself.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    completed_.reserve(16);
}

Http2Session::~Http2Session() {
    nghttp2_session_del(session_);
}

bool Http2Session::submit(Exchange& exchange) {
    const auto& headers = exchange.request->h2_headers;
    // The exchange becomes the stream's user data, which is how the callbacks find it. The null
    // data provider means there is no request body, so the HEADERS frame also ends our side of the
    // stream.
    std::int32_t stream_id = nghttp2_submit_request(session_, nullptr, headers.data(),
                                                    headers.size(), nullptr, &exchange);
    if (stream_id < 0) {
        exchange.message =
            fmt::format("cannot open an HTTP/2 stream: {}", nghttp2_strerror(stream_id));
        return false;
    }
    exchange.stream_id = stream_id;
    return true;
}

bool Http2Session::receive(const std::uint8_t* data, std::size_t size, std::string& error) {
    auto used = nghttp2_session_mem_recv(session_, data, size);
    // The callbacks return 0 on every path and so never pause the parser; without an error all
    // bytes were consumed, and the sign is all there is to check.
    if (used < 0) {
        error = fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(used)));
        return false;
    }
    return true;
}

bool Http2Session::take_output(std::vector<std::uint8_t>& out, std::string& error) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
            error = fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(size)));
            return false;
        }
        if (size == 0) {
            return true;
        }
        // The bytes belong to nghttp2 and stay valid only until the next mem_send, so they are
        // copied before the loop goes on.
        out.insert(out.end(), data, data + size);
    }
}

void Http2Session::cancel(Exchange& exchange) {
    // An id of -1 means no stream was opened. Detaching the exchange makes exchange_of return null
    // when the stream closes, so on_stream_close does not put it into completed_.
    if (exchange.stream_id > 0) {
        nghttp2_session_set_stream_user_data(session_, exchange.stream_id, nullptr);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, exchange.stream_id, NGHTTP2_CANCEL);
    }
}

bool Http2Session::usable() const {
    return !goaway_ &&
           (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0);
}

int Http2Session::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                            const std::uint8_t* name, std::size_t name_length,
                            const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                            void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    Exchange* exchange = exchange_of(session, frame->hd.stream_id);
    if (exchange == nullptr) {
        return 0;
    }
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
        int status = 0;
        // The whole text must be a number: "200" gives 200, while "20x" gives -1, which
        // on_stream_close turns into a protocol failure.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
        // Informational (1xx) headers precede the final ones; the last status wins.
        exchange->status = (ec == std::errc{} && ptr == text.data() + text.size()) ? status : -1;
    } else if (exchange->headers != nullptr) {
        exchange->headers->push_back(Header{std::string(key), std::string(text)});
    }
    return 0;
}

int Http2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void*) {
    Exchange* exchange = exchange_of(session, stream_id);
    if (exchange == nullptr) {
        return 0;
    }
    if (exchange->body.size() + length > exchange->body_limit) {
        // Set before the reset, so that on_stream_close keeps this cause instead of reporting a
        // reset by the server. Returning 0 keeps the session and its other streams going.
        exchange->failure = Failure::protocol;
        exchange->message = fmt::format("response body above {} bytes", exchange->body_limit);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
        return 0;
    }
    exchange->body.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

int Http2Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                                  std::uint32_t error_code, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    Exchange* exchange = exchange_of(session, stream_id);
    if (exchange == nullptr) {
        return 0;
    }
    // An earlier failure stays. Otherwise a status of 0 (none came) or -1 (unreadable) fails even
    // a stream that closed without an error code.
    if (exchange->failure == Failure::none &&
        (error_code != NGHTTP2_NO_ERROR || exchange->status <= 0)) {
        exchange->failure =
            error_code == NGHTTP2_REFUSED_STREAM ? Failure::closed : Failure::protocol;
        exchange->message =
            error_code != NGHTTP2_NO_ERROR
                ? fmt::format("stream reset by the server: {}", nghttp2_http2_strerror(error_code))
                : std::string("stream ended without a response status");
    }
    self->completed_.push_back(exchange);
    return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        static_cast<Http2Session*>(user_data)->goaway_ = true;
    }
    return 0;
}

}  // namespace ostiar::dcusim
