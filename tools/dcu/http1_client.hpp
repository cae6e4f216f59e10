// HTTP/1.1 responses read with Beast's parser straight into an Exchange: the status, the body
// (up to its limit) and, only when asked for, the header fields.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include "exchange.hpp"

namespace ostiar::dcusim {

class Http1ResponseParser final : public boost::beast::http::basic_parser<false> {
  public:
    explicit Http1ResponseParser(Exchange& exchange);

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                           error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    Exchange& exchange_;
};

}  // namespace ostiar::dcusim
