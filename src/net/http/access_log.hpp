// One access log line per request, written when its response has been sent or abandoned.
#pragma once

#include <chrono>
#include <string>

#include "net/http/http_message.hpp"

namespace ostiar::net {

// client request-line status size "referer" "user-agent" seconds, e.g.
// 10.0.0.5:40312 "GET / HTTP/1.1" 200 6 "-" "-" 0.000512
// The client is the connection's real peer: Forwarded and X-Forwarded-For are whatever a client
// chooses to write, so they never reach this audit trail.
std::string format_access_line(const HttpRequest& request, unsigned status, std::size_t body_size,
                               std::chrono::nanoseconds elapsed);

void log_access(const HttpRequest& request, unsigned status, std::size_t body_size,
                std::chrono::steady_clock::time_point arrived);

}  // namespace ostiar::net
