// What an HTTP/1.x server answers when Beast cannot read a request.
#pragma once

#include <optional>

#include <boost/system/error_code.hpp>

namespace ostiar::net {

// The status of the refusal for a request Beast refused to parse: 431 for headers over the
// limit, 413 for a body over it, 400 for any other malformed request. None when the read ended
// without a request to refuse (the peer closed, mid-request or not; a socket error): the
// connection just closes.
std::optional<unsigned> parse_error_status(const boost::system::error_code& error);

}  // namespace ostiar::net
