/*
 * Sorts a failed Beast read into a refusal status or none; the two limits are tested first because
 * they share the category that otherwise gives 400.
 */
#include "net/http/http1_parse_error.hpp"

#include <boost/beast/http/error.hpp>

namespace ostiar::net {

std::optional<unsigned> parse_error_status(const boost::system::error_code& error) {
    namespace http = boost::beast::http;
    if (error == http::error::header_limit) {
        return 431;
    }
    if (error == http::error::body_limit) {
        return 413;
    }
    // `header_limit` only supplies the category here; `unexpected_body`, which a refused body
    // raises, belongs to it too.
    if (error.category() == boost::system::error_code(http::error::header_limit).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        return 400;
    }
    return std::nullopt;
}

}  // namespace ostiar::net
