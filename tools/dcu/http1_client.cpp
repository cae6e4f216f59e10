/*
 * Fills an Exchange from an HTTP/1.1 response while Beast parses it. The base parser calls these
 * hooks in wire order, status line, fields, then body, and they write straight into the exchange
 * given to the constructor. The parser keeps a reference, so that exchange must outlive it.
 */
#include "http1_client.hpp"

#include <boost/beast/http/error.hpp>

namespace ostiar::dcusim {

namespace http = boost::beast::http;

Http1ResponseParser::Http1ResponseParser(Exchange& exchange) : exchange_(exchange) {
    body_limit(exchange.body_limit);
}

void Http1ResponseParser::on_response_impl(int code, string_view reason, int, error_code&) {
    exchange_.status = code;
    if (exchange_.headers != nullptr) {
        exchange_.reason.assign(reason.data(), reason.size());
    }
}

void Http1ResponseParser::on_field_impl(http::field, string_view name_string, string_view value,
                                        error_code&) {
    if (exchange_.headers != nullptr) {
        exchange_.headers->push_back(Header{std::string(name_string.data(), name_string.size()),
                                            std::string(value.data(), value.size())});
    }
}

void Http1ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                            error_code& ec) {
    // A declared length above the limit fails before any body is read. A chunked body declares
    // none, so on_body_impl has to check it piece by piece.
    if (content_length && *content_length > exchange_.body_limit) {
        ec = http::error::body_limit;
        return;
    }
    if (content_length) {
        exchange_.body.reserve(static_cast<std::size_t>(*content_length));
    }
}

std::size_t Http1ResponseParser::on_body_impl(string_view body, error_code& ec) {
    // Checked before appending: with a limit of 65536 and 65000 bytes held, a piece of 600 fails
    // and none of it is kept.
    if (exchange_.body.size() + body.size() > exchange_.body_limit) {
        ec = http::error::body_limit;
        return 0;
    }
    exchange_.body.append(body.data(), body.size());
    return body.size();
}

std::size_t Http1ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body,
                                                    error_code& ec) {
    return on_body_impl(body, ec);
}

}  // namespace ostiar::dcusim
