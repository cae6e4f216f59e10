/*
 * Names HTTP versions as text and cuts a request target into path and query.
 */
#include "net/http/http_message.hpp"

namespace ostiar::net {

std::string_view to_string(HttpVersion version) {
    switch (version) {
        case HttpVersion::Http10:
            return "HTTP/1.0";
        case HttpVersion::Http11:
            return "HTTP/1.1";
        case HttpVersion::Http2:
            return "HTTP/2.0";
    }
    return "HTTP/1.1";
}

// Splits at the first '?': "/a?b?c" gives "/a" and "b?c", while "/a" and "/a?" both give an empty
// query.
RequestTarget split_target(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace ostiar::net
