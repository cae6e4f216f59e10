// The request and response that both HTTP/1.x and HTTP/2 sessions fill and send, so that routing,
// the application and the access log are written once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/socket_address.hpp"
#include "net/x509_ref.hpp"

namespace ostiar {

enum class HttpVersion { Http10, Http11, Http2 };

std::string_view to_string(HttpVersion version);  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"

// What the TLS layer proved about the client, taken once per connection after the handshake.
struct PeerCertificate {
    X509Ref certificate;  // empty when the TLS layer reported no peer certificate
    // The subject's first common name as UTF-8, read once per connection rather than per request;
    // when it cannot be read, common_name is empty and common_name_failure says why.
    std::optional<std::string> common_name;
    std::string common_name_failure;
};

// The connection hook: takes the certificate and reads its first common name. Failures are
// "Cannot get certificate reference" (no certificate), "Cannot get Name entry reference" (no CN
// entry) or OpenSSL's error text (the CN cannot be converted to UTF-8).
PeerCertificate make_peer_certificate(X509Ref certificate);

// The per-connection slot every request on the connection carries a copy of.
using PeerCertificateSlot = std::shared_ptr<const PeerCertificate>;

struct HttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without the '?'; empty when there is none
    HttpVersion version = HttpVersion::Http11;
    std::optional<std::string> referer;
    std::optional<std::string> user_agent;
    PeerCertificateSlot peer_certificate;  // null when the connection hook did not run
    std::optional<SocketAddressV4> peer_address;
};

struct HttpResponse {
    unsigned status = 200;
    std::string body;
    std::optional<std::string_view> content_type;  // none: no Content-Type header
};

}  // namespace ostiar
