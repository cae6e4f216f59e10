/*
 * Prepares a Beast request parser before its first read and, once a message is parsed, copies out
 * the fields the application uses. A header that is absent leaves its member of the request as
 * constructed.
 */
#include "net/http/http1_request.hpp"

#include <cassert>
#include <string>

#include <boost/none.hpp>

namespace ostiar::net {

void apply_limits(Http1RequestParser& parser, const Http1RequestLimits& limits) {
    assert(!parser.got_some());
    parser.header_limit(limits.header_limit);
    if (limits.body_limit) {
        parser.body_limit(*limits.body_limit);
    } else {
        // Without `boost::none`, Beast's own default limit would stay in force and a long
        // announced body would fail as `body_limit` before the reader's `put` could report
        // `unexpected_body`.
        parser.body_limit(boost::none);  // refused at its first byte instead, whatever its length
        parser.get().body().refused = true;
    }
}

HttpRequest to_http_request(const Http1Request& message) {
    namespace http = boost::beast::http;
    HttpRequest request;
    request.method = std::string(message.method_string());
    const RequestTarget target = split_target(message.target());
    request.path = target.path;
    request.query = target.query;
    // Any version other than 10 is reported as HTTP/1.1.
    request.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
    if (auto it = message.find(http::field::referer); it != message.end()) {
        request.referer = std::string(it->value());
    }
    if (auto it = message.find(http::field::user_agent); it != message.end()) {
        request.user_agent = std::string(it->value());
    }
    return request;
}

}  // namespace ostiar::net
