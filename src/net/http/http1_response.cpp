/*
 * Builds a response by appending its text to the caller's buffer, without clearing what is already
 * there. Numbers are formatted on the stack, so the output string is the only storage that may
 * grow.
 */
#include "net/http/http1_response.hpp"

#include <charconv>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace ostiar::net {

namespace {

void append_number(std::string& out, std::size_t value) {
    // A 64-bit value has at most 20 digits, so `to_chars` cannot run out of room and its error
    // code is not checked.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

void append_http1_response(std::string& out, const HttpResponse& response, unsigned version,
                           bool keep_alive) {
    namespace http = boost::beast::http;
    const auto reason = http::obsolete_reason(http::int_to_status(response.status));
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(out, response.status);
    out.push_back(' ');
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    // Only a departure from the version's default is announced: 1.0 closes and 1.1 persists unless
    // told otherwise.
    if (version == 10 && keep_alive) {
        out.append("Connection: keep-alive\r\n");
    } else if (version != 10 && !keep_alive) {
        out.append("Connection: close\r\n");
    }
    if (response.content_type) {
        out.append("Content-Type: ");
        out.append(*response.content_type);
        out.append("\r\n");
    }
    if (response.allow) {
        out.append("Allow: ");
        out.append(*response.allow);
        out.append("\r\n");
    }
    // Written for an empty body too, as 0, so a client on a kept connection knows where the
    // response ends.
    out.append("Content-Length: ");
    append_number(out, response.body.size());
    out.append("\r\n\r\n");
    out.append(response.body);
}

}  // namespace ostiar::net
