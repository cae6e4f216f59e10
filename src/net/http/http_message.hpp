// The request and response that both HTTP/1.x and HTTP/2 sessions fill and send, so that routing,
// the application and the access log are written once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/socket_address.hpp"
#include "net/tls/peer_certificate.hpp"

namespace ostiar::net {

enum class HttpVersion { Http10, Http11, Http2 };

std::string_view to_string(HttpVersion version);  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"

struct HttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without the '?'; empty when there is none
    HttpVersion version = HttpVersion::Http11;
    std::optional<std::string> referer;
    std::optional<std::string> user_agent;
    PeerCertificateSlot peer_certificate;  // null when the connection hook did not run
    std::optional<core::SocketAddressV4> peer_address;
};

// A request target split at its first '?': the path before it, the raw query after it (empty
// when there is none). Views into `target`.
struct RequestTarget {
    std::string_view path;
    std::string_view query;
};

RequestTarget split_target(std::string_view target);

struct HttpResponse {
    unsigned status = 200;
    std::string body;
    std::optional<std::string_view> content_type;  // none: no Content-Type header
    // The connection ends once this answer is sent (HTTP/1.1 says "Connection: close", HTTP/2
    // sends GOAWAY): its client is not who its certificate says, and must not hold a descriptor
    // for the keep-alive.
    bool close_connection = false;
    // The request proved that its source address is one of a client the application serves: new
    // connections from that address may use the descriptors kept in reserve (identified_peers.hpp).
    bool identified_client = false;
    // The methods the target allows, sent with a 405 (HTTP/1 only: no HTTP/2 answer here has it).
    std::optional<std::string_view> allow = std::nullopt;
};

}  // namespace ostiar::net
