// Counters of the HTTPS server's traffic for the status. Each thread that counts writes only its
// own block, so counting adds no write to memory another thread writes; the status reader sums the
// blocks. Blocks live as long as the process, so a replaced worker's counts stay in the totals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/admission/admission_policy.hpp"
#include "net/http/http_message.hpp"
#include "net/tls/handshake_failure.hpp"

namespace ostiar::net {

inline constexpr std::size_t max_counted_routes = 8;
// The statuses counted under their own code; any other counts as "other".
inline constexpr std::array<unsigned, 10> counted_statuses = {200, 400, 401, 404, 405,
                                                              408, 413, 431, 500, 503};

// The request paths counted under their own name (at most max_counted_routes); any other path
// counts as "other", so a client cannot make the counters grow. Called before the server runs.
void set_counted_routes(std::vector<std::string> paths);

// On the thread that handled the request, once its access line is written.
void count_request(const HttpRequest& request, unsigned status);
void count_connection_opened();
void count_connection_closed();
void count_handshake_completed();
void count_handshake_failed(HandshakeFailureKind kind);
// An open connection closed because a replaced TLS context refuses its client certificate.
void count_connection_closed_on_reload();
// A connection refused by an admission rule (closed, or its stalled handshake displaced), on the
// thread that applied the rule.
void count_connection_refused(AdmissionRule rule);

struct RequestCount {
    std::string route;  // a counted path or "other"
    HttpVersion version = HttpVersion::Http11;
    std::string status;  // "200" or "other"
    std::uint64_t count = 0;
};

struct TrafficTotals {
    // Only the combinations that occurred: routes in their counted order then "other", then
    // protocol, then status.
    std::vector<RequestCount> requests;
    std::uint64_t open_connections = 0;  // including those still in their handshake
    std::uint64_t handshakes_completed = 0;
    std::uint64_t connections_closed_on_reload = 0;
    std::array<std::uint64_t, admission_rule_count> connections_refused{};   // by rule
    std::array<std::uint64_t, handshake_failure_kinds> handshakes_failed{};  // by kind
};

TrafficTotals read_traffic_totals();

}  // namespace ostiar::net
