// The requests a DCU sends, prepared once as HTTP/1.1 text and as HTTP/2 header lists, and the
// weighted mix of request kinds that the load runner cycles through.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace ostiar::dcusim {

enum class RequestKind : std::uint8_t { heartbeat, card, event, get };
inline constexpr std::size_t request_kinds = 4;

std::string_view kind_name(RequestKind kind);

// A request ready to be written. It lives behind a unique_ptr because the HTTP/2 header list
// points into its own strings.
struct PreparedRequest {
    RequestKind kind = RequestKind::get;
    std::string target;      // path and query, as sent
    std::string authority;   // host:port of the server
    std::string http1_text;  // the complete HTTP/1.1 request
    std::array<nghttp2_nv, 5> h2_headers{};
    // Where the event's time digits stand in target and http1_text, to refresh them in place.
    std::size_t target_time_at = std::string::npos;
    std::size_t text_time_at = std::string::npos;
    std::size_t time_width = 0;
    std::uint64_t time_value = 0;
};

// Unreserved characters stay, everything else becomes %XX, so any card UID survives the query.
std::string percent_encode(std::string_view text);

std::string heartbeat_target();
std::string card_target(std::string_view card_uid);
std::string event_target(std::uint64_t time, unsigned code, std::string_view card_uid);

// close: ask the server to close the connection after the response (HTTP/1.1 only).
std::unique_ptr<PreparedRequest> prepare_request(RequestKind kind, std::string target,
                                                 std::string authority, bool close);

// Rewrites the time of an event request when the second has changed since it was last sent.
// Only a value of the same number of digits is written, so no string ever grows.
void refresh_event_time(PreparedRequest& request, std::uint64_t unix_seconds);

// Weights of heartbeat, card and event requests.
struct Mix {
    std::array<unsigned, 3> weights{8, 1, 1};
};

// "heartbeat=8,card=1,event=1"; kinds left out get weight 0. Throws std::invalid_argument.
Mix parse_mix(std::string_view text);

// One cycle of kinds in which each kind occurs as often as its weight, spread evenly (smooth
// weighted round robin), e.g. 8,1,1 gives heartbeats with a card and an event in between.
std::vector<RequestKind> mix_schedule(const Mix& mix);

}  // namespace ostiar::dcusim
