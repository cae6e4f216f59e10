#include "net/access_log.hpp"

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::net;

using namespace std::chrono_literals;

HttpRequest request_from(std::string method, std::string path, std::string query,
                         HttpVersion version) {
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.query = std::move(query);
    request.version = version;
    request.peer_address = SocketAddressV4{{10, 0, 0, 5}, 40312};
    return request;
}

TEST(AccessLog, FormatsTheDocumentedExample) {
    auto request = request_from("GET", "/", "", HttpVersion::Http11);
    EXPECT_EQ(format_access_line(request, 200, 6, 512us),
              "10.0.0.5:40312 \"GET / HTTP/1.1\" 200 6 \"-\" \"-\" 0.000512");
}

TEST(AccessLog, ShowsQueryHeadersAndVersion) {
    auto request = request_from("GET", "/heartbeat", "a=1&b=2", HttpVersion::Http2);
    request.referer = "https://example.org/";
    request.user_agent = "dcu/1.0\tfirmware";
    EXPECT_EQ(format_access_line(request, 401, 0, 2s + 5us),
              "10.0.0.5:40312 \"GET /heartbeat?a=1&b=2 HTTP/2.0\" 401 0 "
              "\"https://example.org/\" \"dcu/1.0\tfirmware\" 2.000005");
}

TEST(AccessLog, HidesHeadersWithBytesOutsidePrintableAscii) {
    auto request = request_from("POST", "/x", "", HttpVersion::Http10);
    request.referer = "line\nbreak";
    request.user_agent = "caf\xC3\xA9";
    request.peer_address.reset();
    EXPECT_EQ(format_access_line(request, 404, 0, 0ns),
              "- \"POST /x HTTP/1.0\" 404 0 \"-\" \"-\" 0.000000");
}

}  // namespace
}  // namespace ostiar
