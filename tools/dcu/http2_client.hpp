// The HTTP/2 client session of one connection, driven by nghttp2 in memory: bytes read from the
// TLS stream go in, frames to write come out, and exchanges whose streams have closed are
// collected for the connection to finish.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "exchange.hpp"

namespace ostiar::dcusim {

class Http2Session {
  public:
    // Queues the client preface and SETTINGS (no push; our stream limit).
    Http2Session();
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Submits the exchange's prepared request; false (with exchange.message set) on failure.
    bool submit(Exchange& exchange);

    // Feeds received bytes; false with a message when they break the protocol.
    bool receive(const std::uint8_t* data, std::size_t size, std::string& error);

    // Appends whatever frames are due to `out`; false with a message on failure.
    bool take_output(std::vector<std::uint8_t>& out, std::string& error);

    // Resets the stream of an exchange that is given up; its close is no longer reported.
    void cancel(Exchange& exchange);

    // Whether the session can still carry requests (no GOAWAY either way, no fatal error).
    bool usable() const;

    // Exchanges whose streams closed during the last receive, in order; the caller clears it.
    std::vector<Exchange*>& completed() { return completed_; }

  private:
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                         const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t flags,
                         void* user_data);
    static int on_data_chunk(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t length, void* user_data);
    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                               std::uint32_t error_code, void* user_data);
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);

    nghttp2_session* session_ = nullptr;
    std::vector<Exchange*> completed_;
    bool goaway_ = false;
};

}  // namespace ostiar::dcusim
