// One HTTP/1 request, from raw bytes to the reply and the access line, without a socket: Beast's
// parser with the server's limits, the request filled in as the HTTP/1 session fills it, then the
// route table over a small registry and a fixed clock. The caller is door-1 from its own address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/routes.hpp"
#include "door_service.hpp"
#include "net/access_log.hpp"
#include "net/http_message.hpp"
#include "net/peer_certificate.hpp"
#include "net/server_settings.hpp"
#include "quiet_log.hpp"

namespace {

namespace http = boost::beast::http;
using namespace ostiar;

// As the HTTP/1 session turns a parsed message into the request the application sees.
net::HttpRequest to_request(const http::request<http::string_body>& message,
                            const net::PeerCertificateSlot& certificate) {
    net::HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        request.query = std::string(target.substr(question + 1));
    }
    request.version = message.version() == 10 ? net::HttpVersion::Http10 : net::HttpVersion::Http11;
    if (auto it = message.find(http::field::referer); it != message.end()) {
        request.referer = std::string(it->value());
    }
    if (auto it = message.find(http::field::user_agent); it != message.end()) {
        request.user_agent = std::string(it->value());
    }
    request.peer_certificate = certificate;
    request.peer_address = core::SocketAddressV4{{127, 0, 0, 1}, 40312};
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    (void)fuzz::door_service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DoorService& s = fuzz::door_service();
    const net::ConnectionSettings settings;
    http::request_parser<http::string_body> parser;
    parser.header_limit(settings.header_limit);
    parser.body_limit(settings.body_limit);
    parser.eager(true);

    boost::beast::error_code error;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), error);
        if (error || n == 0) {
            break;
        }
        used += n;
    }
    // As Beast's own read does: an end before any byte is the end of the stream, not a message
    // cut short (put_eof requires that something came).
    if (!error && !parser.is_done() && parser.got_some()) {
        parser.put_eof(error);
    }
    if (error || !parser.is_done()) {
        return 0;  // the session answers these itself (400, 413, 431) or closes
    }

    const net::HttpRequest request = to_request(parser.get(), s.door_1);
    const net::HttpResponse response = app::route_request(request, *s.shared, fuzz::fixed_clock);
    (void)net::format_access_line(request, response.status, response.body.size(),
                                  std::chrono::microseconds(512));
    s.drain_notifications();
    return 0;
}
