/*
 * Builds requests ahead of sending and works out the order in which their kinds come up. A target
 * from one of the target functions goes into prepare_request, which writes it as HTTP/1.1 text and
 * as HTTP/2 headers and notes where an event's time digits stand. refresh_event_time later
 * overwrites just those digits, so a prepared request can be sent again without being rebuilt.
 * Separately, parse_mix turns text into weights, and mix_schedule turns the weights into one cycle
 * of kinds.
 */
#include "requests.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace ostiar::dcusim {

namespace {

// event_target writes this prefix and prepare_request looks for the digits right behind it, so
// both must share the same text.
constexpr std::string_view time_prefix = "/event?time=";
constexpr std::string_view user_agent = "ostiar-dcu";

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

nghttp2_nv header(std::string_view name, std::string_view value) {
    // The strings outlive the request, so nghttp2 need not copy them.
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

std::string_view kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::heartbeat:
            return "heartbeat";
        case RequestKind::card:
            return "card";
        case RequestKind::event:
            return "event";
        case RequestKind::get:
            return "get";
    }
    return "get";
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (unreserved(c)) {
            out.push_back(c);
        } else {
            // Without the unsigned type, bytes from 0x80 up could give a negative index; 0xE9
            // picks hex[14] and hex[9] and becomes "%E9".
            auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
    return out;
}

std::string heartbeat_target() {
    return "/heartbeat";
}

std::string card_target(std::string_view card_uid) {
    return "/card_auth_req?card_uid=" + percent_encode(card_uid);
}

std::string event_target(std::uint64_t time, unsigned code, std::string_view card_uid) {
    return fmt::format("{}{}&event={}&card_uid={}", time_prefix, time, code,
                       percent_encode(card_uid));
}

std::unique_ptr<PreparedRequest> prepare_request(RequestKind kind, std::string target,
                                                 std::string authority, bool close) {
    auto request = std::make_unique<PreparedRequest>();
    request->kind = kind;
    // Both strings must reach their final place before the header list is built, because header()
    // stores pointers into them, not copies.
    request->target = std::move(target);
    request->authority = std::move(authority);
    std::string_view connection = close ? "Connection: close\r\n" : "";
    request->http1_text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n{}\r\n",
                                      request->target, request->authority, user_agent, connection);
    request->h2_headers = {header(":method", "GET"), header(":scheme", "https"),
                           header(":authority", request->authority),
                           header(":path", request->target), header("user-agent", user_agent)};

    // Finds the digits between the prefix and the next '&'. For
    // "/event?time=1717243200&event=1&card_uid=AB" they start at 12 in target and, behind "GET ",
    // at 16 in http1_text, with width 10.
    if (kind == RequestKind::event && request->target.starts_with(time_prefix)) {
        std::string_view target_view = request->target;
        std::size_t end = target_view.find('&', time_prefix.size());
        if (end != std::string_view::npos) {
            std::string_view digits =
                target_view.substr(time_prefix.size(), end - time_prefix.size());
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Only a run made up entirely of digits that fits 64 bits is recorded; otherwise
            // time_width stays 0, which makes refresh_event_time leave the request alone.
            if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
                request->target_time_at = time_prefix.size();
                request->text_time_at =
                    request->http1_text.find(request->target) + time_prefix.size();
                request->time_width = digits.size();
                request->time_value = value;
            }
        }
    }
    return request;
}

void refresh_event_time(PreparedRequest& request, std::uint64_t unix_seconds) {
    if (request.time_width == 0 || request.time_value == unix_seconds) {
        return;
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, unix_seconds);
    auto width = static_cast<std::size_t>(end - digits);
    // A time with another number of digits is dropped and the old one stays. Replacing equal
    // lengths keeps the string's buffer where it is, which the :path header relies on, and keeps
    // both recorded offsets valid.
    if (ec != std::errc{} || width != request.time_width) {
        return;
    }
    request.target.replace(request.target_time_at, width, digits, width);
    request.http1_text.replace(request.text_time_at, width, digits, width);
    request.time_value = unix_seconds;
}

Mix parse_mix(std::string_view text) {
    Mix mix;
    // Clears the default weights of Mix, so that a kind the text leaves out counts as 0.
    mix.weights = {0, 0, 0};
    std::array<bool, 3> seen{};
    std::size_t pos = 0;
    // With <= an empty text or a trailing comma still yields one empty item, which is then
    // rejected for lacking '='.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view item = text.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            throw std::invalid_argument(fmt::format("mix item '{}' is not KIND=WEIGHT", item));
        }
        std::string_view name = item.substr(0, eq);
        std::string_view weight_text = item.substr(eq + 1);
        std::size_t index = 0;
        if (name == "heartbeat") {
            index = 0;
        } else if (name == "card") {
            index = 1;
        } else if (name == "event") {
            index = 2;
        } else {
            throw std::invalid_argument(
                fmt::format("unknown request kind '{}' (heartbeat, card, event)", name));
        }
        if (seen[index]) {
            throw std::invalid_argument(fmt::format("request kind '{}' given twice", name));
        }
        seen[index] = true;
        unsigned weight = 0;
        auto [ptr, ec] =
            std::from_chars(weight_text.data(), weight_text.data() + weight_text.size(), weight);
        // from_chars takes no sign for an unsigned type and stops at the first foreign character,
        // so "-1", "+1" and "5x" all fail here. The limit of 1000 also bounds a schedule to 3000
        // entries.
        if (weight_text.empty() || ec != std::errc{} ||
            ptr != weight_text.data() + weight_text.size() || weight > 1000) {
            throw std::invalid_argument(
                fmt::format("weight of '{}' must be a whole number from 0 to 1000", name));
        }
        mix.weights[index] = weight;
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    if (mix.weights[0] + mix.weights[1] + mix.weights[2] == 0) {
        throw std::invalid_argument("mix has no request kind with a weight above 0");
    }
    return mix;
}

// In each step every kind gains its weight, and the one with the highest balance is picked and
// pays the total. Weights 2,1,0 give balances 2,1,0 (heartbeat), then 1,2,0 (card), then 3,0,0
// (heartbeat), after which all are 0 again. Ties go to the earlier kind, and a kind of weight 0 is
// never picked. If all weights are 0 the schedule is empty, which parse_mix rules out for its own
// results.
std::vector<RequestKind> mix_schedule(const Mix& mix) {
    constexpr std::array<RequestKind, 3> kinds{RequestKind::heartbeat, RequestKind::card,
                                               RequestKind::event};
    long total = 0;
    for (unsigned w : mix.weights) {
        total += w;
    }
    std::vector<RequestKind> schedule;
    schedule.reserve(static_cast<std::size_t>(total));
    std::array<long, 3> current{};
    for (long step = 0; step < total; ++step) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            current[i] += mix.weights[i];
            if (current[i] > current[best]) {
                best = i;
            }
        }
        current[best] -= total;
        schedule.push_back(kinds[best]);
    }
    return schedule;
}

}  // namespace ostiar::dcusim
