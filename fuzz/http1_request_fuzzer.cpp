// One HTTP/1 request, from raw bytes to the reply and the access line, without a socket: the
// session's parser with the DCU listener's limits, the request made as the session makes it, then
// the route table over a small registry and a fixed clock. The caller is door-1 from its own
// address.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include "app/routes.hpp"
#include "door_service.hpp"
#include "net/admission/server_settings.hpp"
#include "net/http/access_log.hpp"
#include "net/http/http1_request.hpp"
#include "net/http/http_message.hpp"
#include "quiet_log.hpp"

using namespace ostiar;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    (void)fuzz::door_service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DoorService& s = fuzz::door_service();
    const net::ConnectionSettings settings;
    net::Http1RequestParser parser;
    net::apply_limits(parser, {settings.header_limit, settings.body_limit});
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

    net::HttpRequest request = net::to_http_request(parser.get());
    request.peer_certificate = s.door_1;
    request.peer_address = s.door_1_address;
    const net::HttpResponse response = app::route_request(request, *s.shared, fuzz::fixed_clock);
    (void)net::format_access_line(request, response.status, response.body.size(),
                                  std::chrono::microseconds(512));
    s.drain_notifications();
    return 0;
}
