/*
 * Checks which HTTP status, if any, answers an error met while reading an HTTP/1 request. Most
 * cases get their error by running request text through a real Beast parser with small limits; the
 * rest build the error code directly, for ends of a read that no request text produces. Each error
 * then goes to parse_error_status, and the result is compared with a status or with nullopt, which
 * stands for closing without an answer.
 */
#include "net/http/http1_parse_error.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http.hpp>

namespace ostiar::net {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// The error Beast's parser reports for these bytes (then for the end of the stream, if `closed`),
// fed as http::read feeds them, with small limits.
template <typename Body = http::string_body>
error_code parse(const std::string& bytes, bool closed = false) {
    http::request_parser<Body> parser;
    parser.header_limit(64);
    parser.body_limit(16);
    error_code error;
    boost::asio::const_buffer rest = boost::asio::buffer(bytes);
    // One put may stop early, for instance at the end of the header, so the unread remainder is
    // offered again until the message is done, an error is set or the bytes run out.
    while (!error && !parser.is_done() && rest.size() != 0) {
        rest += parser.put(rest, error);
    }
    if (error == http::error::need_more) {
        error = {};  // http::read reads on
    }
    // The end of the stream matters only if the bytes themselves raised no error. In
    // ClosedMidRequest the header is unfinished, so need_more is cleared above and put_eof then
    // reports the truncated message.
    if (!error && closed) {
        parser.put_eof(error);
    }
    return error;
}

struct ErrorCase {
    const char* name;
    std::function<error_code()> error;
    // Empty when no response is expected.
    std::optional<unsigned> status;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case's name rather
// than the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseErrorStatus : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorStatus, RefusesWhatCannotBeParsedAndClosesOnWhatEndedTheRead) {
    const error_code error = GetParam().error();
    // A case that parsed without error would otherwise reach the comparison, where one expecting
    // nullopt could pass without testing anything.
    ASSERT_TRUE(error) << "the case must produce an error";
    EXPECT_EQ(parse_error_status(error), GetParam().status) << error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Http1, ParseErrorStatus,
    ::testing::Values(
        ErrorCase{
            "HeadersOverTheLimit",
            [] { return parse("GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n"); },
            431},
        ErrorCase{"BodyOverTheLimit",
                  [] { return parse("GET / HTTP/1.1\r\nContent-Length: 17\r\n\r\n"); }, 413},
        ErrorCase{"BadRequestLine", [] { return parse("GET / HTTX/1.1\r\n\r\n"); }, 400},
        ErrorCase{"BadHeader", [] { return parse("GET / HTTP/1.1\r\nNo colon\r\n\r\n"); }, 400},
        ErrorCase{"BodyWhereNoneIsTaken",
                  [] {
                      // empty_body accepts no content, so the three announced bytes are an error
                      // although they are well under the limit of 16.
                      return parse<http::empty_body>(
                          "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
                  },
                  400},
        ErrorCase{"ClosedMidRequest", [] { return parse("GET / HTTP/1.1\r\nHost: x\r\n", true); },
                  std::nullopt},
        ErrorCase{"ClosedBetweenRequests", [] { return error_code(http::error::end_of_stream); },
                  std::nullopt},
        ErrorCase{"SocketError", [] { return error_code(boost::asio::error::connection_reset); },
                  std::nullopt},
        // The same number as Beast's header limit, from another category: not a parse error.
        ErrorCase{"OtherCategorySameValue",
                  [] {
                      return error_code(static_cast<int>(http::error::header_limit),
                                        boost::system::generic_category());
                  },
                  std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ostiar::net
