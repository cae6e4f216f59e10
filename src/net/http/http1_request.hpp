// The request side of every HTTP/1.x server here (the DCU listener, the status socket, the
// metrics listener): one parser with its limits, and the request the application is given.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>

#include "net/http/http_message.hpp"

namespace ostiar::net {

struct Http1RequestLimits {
    std::uint32_t header_limit = 8 * 1024;
    // None: a request carries no body, and any body, however long it says it is, is malformed
    // (400), never too large (413).
    std::optional<std::uint64_t> body_limit;
};

// A request body that is read and dropped: no server here uses one, so none is kept. The parser
// still bounds it (413 past the body limit); `refused` makes its first byte a parse error.
struct Http1RequestBody {
    struct value_type {
        bool refused = false;
    };

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& error) {
            error = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& error) {
            if (body_.refused) {
                error = boost::beast::http::error::unexpected_body;
                return 0;
            }
            error = {};
            return boost::asio::buffer_size(buffers);
        }

        void finish(boost::beast::error_code& error) { error = {}; }

      private:
        // Read at each put, not at construction: the parser makes its reader before its limits
        // are set.
        const value_type& body_;
    };
};

using Http1Request = boost::beast::http::request<Http1RequestBody>;
using Http1RequestParser = boost::beast::http::request_parser<Http1RequestBody>;

// Before the parser reads anything.
void apply_limits(Http1RequestParser& parser, const Http1RequestLimits& limits);

// The method, target, version, Referer and User-Agent; the connection's facts are the caller's.
HttpRequest to_http_request(const Http1Request& message);

}  // namespace ostiar::net
