/*
 * Checks the text format_access_line makes from a request, a status, a size and a duration.
 * request_from supplies a request with a fixed client address and no headers, and each test then
 * changes what it is about. The whole line is compared, so a change in spacing, quoting or field
 * order fails here. The parameterised part feeds in text that would break a field if it were
 * copied as it is.
 */
#include "net/http/access_log.hpp"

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
    // The two unset headers come out as "-", and 512us is printed in seconds with six decimals.
    EXPECT_EQ(format_access_line(request, 200, 6, 512us),
              "10.0.0.5:40312 \"GET / HTTP/1.1\" 200 6 \"-\" \"-\" 0.000512");
}

TEST(AccessLog, ShowsQueryHeadersAndVersion) {
    auto request = request_from("GET", "/heartbeat", "a=1&b=2", HttpVersion::Http2);
    request.referer = "https://example.org/";
    request.user_agent = "dcu/1.0\tfirmware";
    // The query is joined to the path with a question mark. The tab in the user agent passes
    // unchanged, unlike the line break in the next test.
    EXPECT_EQ(format_access_line(request, 401, 0, 2s + 5us),
              "10.0.0.5:40312 \"GET /heartbeat?a=1&b=2 HTTP/2.0\" 401 0 "
              "\"https://example.org/\" \"dcu/1.0\tfirmware\" 2.000005");
}

TEST(AccessLog, HidesHeadersWithBytesOutsidePrintableAscii) {
    auto request = request_from("POST", "/x", "", HttpVersion::Http10);
    // One byte outside the accepted range replaces the whole header value with a dash; the
    // readable part is not kept.
    request.referer = "line\nbreak";
    request.user_agent = "caf\xC3\xA9";
    // Without a peer address a single dash stands for address and port together.
    request.peer_address.reset();
    EXPECT_EQ(format_access_line(request, 404, 0, 0ns),
              "- \"POST /x HTTP/1.0\" 404 0 \"-\" \"-\" 0.000000");
}

// Whatever a client puts in the target or the two headers, the line keeps its fields: quotes and
// backslashes are escaped, control characters and bytes that are not UTF-8 become \xNN.
struct HostileField {
    std::string name;
    std::string path;
    std::string query;
    std::optional<std::string> referer;
    std::optional<std::string> user_agent;
    std::string logged;  // the line between the client address and the time
};

// GoogleTest finds this overload through the namespace of HostileField and prints the name instead
// of the raw bytes of the fields.
void PrintTo(const HostileField& c, std::ostream* out) {
    *out << c.name;
}

class AccessLogEscape : public ::testing::TestWithParam<HostileField> {};

TEST_P(AccessLogEscape, KeepsEveryFieldInItsQuotes) {
    const HostileField& c = GetParam();
    auto request = request_from("GET", c.path, c.query, HttpVersion::Http2);
    request.referer = c.referer;
    request.user_agent = c.user_agent;
    EXPECT_EQ(format_access_line(request, 404, 0, 1us), "10.0.0.5:40312 " + c.logged + " 0.000001");
}

// Target and headers follow different rules. In the target, a stray byte E9 is written out as \xe9
// while the valid UTF-8 pair C3 BC stays; in a header, E9 turns the whole value into a dash. The
// expected texts are C++ literals, so each logged backslash is doubled. The case names become part
// of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessLogEscape,
    ::testing::Values(HostileField{"QuoteInTheTarget",
                                   "/a\"b",
                                   "q=\"1\"",
                                   {},
                                   {},
                                   "\"GET /a\\\"b?q=\\\"1\\\" HTTP/2.0\" 404 0 \"-\" \"-\""},
                      HostileField{"HighBytesInTheTarget",
                                   "/caf\xE9\xFF",
                                   "x=\x80",
                                   {},
                                   {},
                                   "\"GET /caf\\xe9\\xff?x=\\x80 HTTP/2.0\" 404 0 \"-\" \"-\""},
                      HostileField{"ValidUtf8InTheTargetStays",
                                   "/t\xC3\xBCr",
                                   "",
                                   {},
                                   {},
                                   "\"GET /t\xC3\xBCr HTTP/2.0\" 404 0 \"-\" \"-\""},
                      HostileField{"LineBreakInTheTarget",
                                   "/x\r\nforged",
                                   "",
                                   {},
                                   {},
                                   "\"GET /x\\x0d\\x0aforged HTTP/2.0\" 404 0 \"-\" \"-\""},
                      HostileField{"QuoteAndBackslashInTheHeaders", "/", "", "a\" \"b", "ua\\\"",
                                   "\"GET / HTTP/2.0\" 404 0 \"a\\\" \\\"b\" \"ua\\\\\\\"\""},
                      // Outside printable ASCII a header is still shown as a dash.
                      HostileField{"HighByteInAHeader", "/", "", "caf\xE9", "\x7F",
                                   "\"GET / HTTP/2.0\" 404 0 \"-\" \"-\""}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace ostiar
