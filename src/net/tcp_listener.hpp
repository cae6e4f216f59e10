// A listening TCP socket on an IPv4 address, for the HTTP scraper of the metrics and the
// operators' console.
#pragma once

#include <string_view>

#include "core/socket_address.hpp"

namespace ostiar::net {

// Binds a close-on-exec TCP socket to `address` (with SO_REUSEADDR, so that a restart does not
// wait for the last run's closing connections) and listens. Throws
// StartupError("<name> <address>: <cause>"), `name` being e.g. "metrics listener".
int open_tcp_listener(const core::SocketAddressV4& address, int backlog, std::string_view name);

}  // namespace ostiar::net
