/*
 * Makes the finished HTTP response for a request. answer_request() passes only GET on to the
 * application and turns an exception from it into a 500. Its answers, errors and refusals
 * included, go through console_response(), which is what gives them all the same protective
 * headers.
 */
#include "console/console_response.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include "net/http/http_message.hpp"

namespace ostiar::console {

namespace http = boost::beast::http;

ConsoleHttpResponse console_response(const ConsoleAnswer& answer) {
    ConsoleHttpResponse response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, answer.content_type);
    response.set("Content-Security-Policy", content_security_policy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-store");
    if (answer.attachment) {
        // The name is put between the quotes unescaped, so it must contain no quote, backslash or
        // line break.
        response.set(http::field::content_disposition,
                     fmt::format("attachment; filename=\"{}\"", *answer.attachment));
    }
    response.keep_alive(false);
    response.body() = answer.body;
    // Derives Content-Length from the body, so it has to follow the assignment above.
    response.prepare_payload();
    return response;
}

ConsoleHttpResponse answer_request(const ConsoleApplication& application, http::verb method,
                                   std::string_view target) {
    if (method != http::verb::get) {
        ConsoleHttpResponse refused =
            console_response({405, "GET only: the console changes nothing\n"});
        refused.set(http::field::allow, "GET");
        return refused;
    }
    const net::RequestTarget split = net::split_target(target);
    // An exception let through here would leave the server's io_.run() and end the process.
    try {
        return console_response(application(split.path, split.query));
    } catch (const std::exception&) {
        return console_response({500, "internal error\n"});
    }
}

}  // namespace ostiar::console
