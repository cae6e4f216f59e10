/*
 * Builds the targets of the heartbeat, card and event requests and turns a finished target into
 * both wire forms, so one PreparedRequest serves either protocol. The card UID is escaped while
 * its target is built; prepare_request takes a target as it stands. It stores target and authority
 * first, then derives the HTTP/1.1 text and the HTTP/2 headers from the stored copies.
 */
#include "requests.hpp"

#include <fmt/format.h>

namespace ostiar::dcusim {

namespace {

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

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (unreserved(c)) {
            out.push_back(c);
        } else {
            // A char may be signed, so a byte such as 0xE9 has to become unsigned before its
            // halves index the digits: they are 14 and 9, which gives %E9.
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
    request->target = std::move(target);
    request->authority = std::move(authority);
    // Either a whole header line with its own line end or nothing, so the last CRLF of the format
    // makes the empty line that ends the request in both cases.
    std::string_view connection = close ? "Connection: close\r\n" : "";
    request->http1_text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n{}\r\n",
                                      request->target, request->authority, user_agent, connection);
    // These entries point into the strings of *request, so target and authority must not change
    // from here on.
    request->h2_headers = {header(":method", "GET"), header(":scheme", "https"),
                           header(":authority", request->authority),
                           header(":path", request->target), header("user-agent", user_agent)};

    return request;
}

}  // namespace ostiar::dcusim
