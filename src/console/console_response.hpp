// The HTTP response of every console answer, with the headers that keep a browser from doing
// more with it than show it: no script or style from anywhere but the console itself, no inline
// script, no framing, no guessing of types, no caching of personal data.
#pragma once

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "console/console_application.hpp"

namespace ostiar::console {

using ConsoleHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// HTTP/1.1, Connection: close: one request per connection.
ConsoleHttpResponse console_response(const ConsoleAnswer& answer);

// The answer to a request: GET is the application's, any other method 405 (with Allow: GET).
ConsoleHttpResponse answer_request(const ConsoleApplication& application,
                                   boost::beast::http::verb method, std::string_view target);

}  // namespace ostiar::console
