// The requests a DCU sends, prepared as HTTP/1.1 text and as HTTP/2 header lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nghttp2/nghttp2.h>

namespace ostiar::dcusim {

enum class RequestKind : std::uint8_t { heartbeat, card, event, get };

// A request ready to be written. It lives behind a unique_ptr because the HTTP/2 header list
// points into its own strings.
struct PreparedRequest {
    RequestKind kind = RequestKind::get;
    std::string target;      // path and query, as sent
    std::string authority;   // host:port of the server
    std::string http1_text;  // the complete HTTP/1.1 request
    std::array<nghttp2_nv, 5> h2_headers{};
};

// Unreserved characters stay, everything else becomes %XX, so any card UID survives the query.
std::string percent_encode(std::string_view text);

std::string heartbeat_target();
std::string card_target(std::string_view card_uid);
std::string event_target(std::uint64_t time, unsigned code, std::string_view card_uid);

// close: ask the server to close the connection after the response (HTTP/1.1 only).
std::unique_ptr<PreparedRequest> prepare_request(RequestKind kind, std::string target,
                                                 std::string authority, bool close);

}  // namespace ostiar::dcusim
