// The HTTP/2 server side of one connection without its socket: nghttp2's session with the
// service's options and callbacks, the stream table, the header list limits and the header
// decoding budget. Bytes the client sent go in, bytes for the client come out, and each complete
// request is answered by the application at once (its body is discarded). The session glue owns
// the socket, the timers and the worker; the time is injected, so this runs without either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

#include "core/socket_address.hpp"
#include "net/admission/identified_peers.hpp"
#include "net/admission/server_settings.hpp"
#include "net/http/application.hpp"
#include "net/http/header_decoding_budget.hpp"
#include "net/http/http_message.hpp"
#include "net/tls/peer_certificate.hpp"

namespace ostiar::net {

struct Http2Stream;

class Http2Protocol {
  public:
    using Clock = std::chrono::steady_clock;

    // `settings`, `application` and `identified` (none: nobody asks) outlive the protocol. Every
    // request carries `peer_certificate` and `peer_address`. `on_request_activity` is called when
    // a request or its body arrives.
    Http2Protocol(const ConnectionSettings& settings, const Application& application,
                  IdentifiedClients* identified, PeerCertificateSlot peer_certificate,
                  std::optional<core::SocketAddressV4> peer_address,
                  std::function<Clock::time_point()> now,
                  std::function<void()> on_request_activity);
    ~Http2Protocol();  // the requests answered but not yet logged are logged as abandoned
    Http2Protocol(const Http2Protocol&) = delete;
    Http2Protocol& operator=(const Http2Protocol&) = delete;

    // Makes the session and queues the server's SETTINGS; false when nghttp2 cannot.
    bool start();

    // Hands what the client sent to nghttp2; false when the connection must be dropped.
    bool receive(const std::uint8_t* data, std::size_t size);

    // Appends what nghttp2 has queued for the client to `out`; false when the connection must be
    // dropped.
    bool take_output(std::string& out);

    // Queues GOAWAY with the last stream taken: no new streams, the open ones finish. False when
    // there is no session or GOAWAY was queued before (nothing new to send).
    bool go_away();

    // Whether reading goes on at all: decoding has not been stopped, and nghttp2 wants to read.
    bool reads_on() const;
    // When the client may be read from again, by the header decoding budget; a cut-off ends the
    // session (GOAWAY queued, nothing more decoded).
    ReadVerdict next_read();
    // nghttp2 wants neither to read nor to write: the connection may close.
    bool done() const;

  private:
    int count_header(std::int32_t stream_id, Http2Stream& stream, std::size_t size);
    void answer(std::int32_t stream_id, Http2Stream& stream);
    void refuse_new_streams();
    void cut_off();

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                void* user_data);
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                         const std::uint8_t* name_data, std::size_t name_length,
                         const std::uint8_t* value_data, std::size_t value_length,
                         std::uint8_t flags, void* user_data);
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                               std::uint32_t error_code, void* user_data);

    const ConnectionSettings& settings_;
    const Application& application_;
    IdentifiedClients* const identified_;
    const PeerCertificateSlot peer_certificate_;
    const std::optional<core::SocketAddressV4> peer_address_;
    const std::function<Clock::time_point()> now_;
    const std::function<void()> on_request_activity_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
    std::uint64_t received_bytes_ = 0;  // of HTTP/2 frames, for the expansion bound
    std::uint64_t decoded_bytes_ = 0;   // of header lists, as they are counted against the limit
    const HeaderDecodingLimits header_budget_limits_;
    HeaderDecodingBudget header_budget_;  // header decoding the client may still cost
    bool goaway_sent_ = false;
    bool cut_off_ = false;  // decoding stopped for good; the close follows the GOAWAY
};

}  // namespace ostiar::net
