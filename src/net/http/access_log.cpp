#include "net/http/access_log.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log_text.hpp"
#include "net/http/traffic_counters.hpp"

namespace ostiar::net {

namespace {

using core::LogText;

// A header is shown only when it is plain printable ASCII (space and tab allowed); its quotes and
// backslashes are still escaped.
std::string_view printable_or_dash(const std::optional<std::string>& header) {
    if (!header) {
        return "-";
    }
    bool printable = std::all_of(header->begin(), header->end(),
                                 [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
    return printable ? std::string_view(*header) : std::string_view("-");
}

}  // namespace

std::string format_access_line(const HttpRequest& request, unsigned status, std::size_t body_size,
                               std::chrono::nanoseconds elapsed) {
    std::string client = request.peer_address ? request.peer_address->to_string() : "-";
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // Method, target and headers are the client's text: escaped, so that the quoted fields hold.
    return fmt::format(
        "{} \"{} {}{}{} {}\" {} {} \"{}\" \"{}\" {}.{:06}", client, LogText{request.method},
        LogText{request.path}, request.query.empty() ? "" : "?", LogText{request.query},
        to_string(request.version), status, body_size, LogText{printable_or_dash(request.referer)},
        LogText{printable_or_dash(request.user_agent)}, micros / 1'000'000, micros % 1'000'000);
}

void log_access(const HttpRequest& request, unsigned status, std::size_t body_size,
                std::chrono::steady_clock::time_point arrived) {
    spdlog::info(
        format_access_line(request, status, body_size, std::chrono::steady_clock::now() - arrived));
    count_request(request, status);
}

}  // namespace ostiar::net
