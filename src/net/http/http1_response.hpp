// The bytes of an HTTP/1.x response, written straight into one buffer: the same bytes Beast's
// serializer produces for the responses this service sends, at a fraction of its cost per request.
#pragma once

#include <string>

#include "net/http/http_message.hpp"

namespace ostiar::net {

// Appends to `out`: the status line with the standard reason phrase; "Connection: close" for an
// HTTP/1.1 connection that ends, or "Connection: keep-alive" for an HTTP/1.0 one that stays; the
// Content-Type and the Allow when the response has them; Content-Length; an empty line; the body.
// `version` is 10 or 11.
void append_http1_response(std::string& out, const HttpResponse& response, unsigned version,
                           bool keep_alive);

}  // namespace ostiar::net
