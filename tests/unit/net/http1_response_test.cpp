/*
 * Holds append_http1_response to byte equality with Beast's own serializer, which serves as the
 * reference. The first test builds each combination of status, content type, body, version and
 * keep-alive twice, once by each route, and compares the strings. The second checks that the
 * function appends to its buffer instead of replacing what is there.
 */
#include "net/http/http1_response.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

namespace ostiar::net {
namespace {

namespace http = boost::beast::http;

// What Beast's serializer writes for the same response, built the way a session would build it.
std::string beast_bytes(const HttpResponse& response, unsigned version, bool keep_alive) {
    http::response<http::string_body> out;
    out.result(response.status);
    out.version(version);
    // Set after the version, because Beast derives the Connection field from both: HTTP/1.1 names
    // only a close, HTTP/1.0 only a keep-alive.
    out.keep_alive(keep_alive);
    if (response.content_type) {
        out.set(http::field::content_type, *response.content_type);
    }
    out.body() = response.body;
    // Computes Content-Length from the body, so the body has to be in place first.
    out.prepare_payload();
    std::ostringstream text;
    text << out;
    return text.str();
}

TEST(Http1Response, TheSameBytesAsBeastForEveryResponseTheServiceSends) {
    const std::optional<std::string_view> types[] = {std::nullopt, "application/json",
                                                     "text/plain; charset=utf-8"};
    const std::string bodies[] = {"", "Hi DCU", "{\"unix_timestamp\":\"0x6B20E284\"}",
                                  std::string(70'000, 'x')};
    int compared = 0;
    for (const unsigned status : {200u, 400u, 401u, 404u, 408u, 413u, 431u, 500u}) {
        for (const auto& type : types) {
            for (const auto& body : bodies) {
                for (const unsigned version : {10u, 11u}) {
                    for (const bool keep_alive : {true, false}) {
                        const HttpResponse response{status, body, type};
                        std::string ours;
                        append_http1_response(ours, response, version, keep_alive);
                        // ASSERT rather than EXPECT ends the test at the first mismatch, which
                        // keeps a fault common to many combinations from printing the 70,000-byte
                        // body again and again.
                        ASSERT_EQ(ours, beast_bytes(response, version, keep_alive))
                            << status << " HTTP/" << version << " keep-alive " << keep_alive;
                        ++compared;
                    }
                }
            }
        }
    }
    // 384 combinations; a list that is shortened or a loop that is skipped shows up here.
    EXPECT_EQ(compared, 8 * 3 * 4 * 2 * 2);
}

TEST(Http1Response, AppendsAfterWhatTheBufferHolds) {
    std::string out = "kept";
    append_http1_response(out, HttpResponse{200, "OK", std::nullopt}, 11, true);
    EXPECT_EQ(out, "keptHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
}

}  // namespace
}  // namespace ostiar::net
