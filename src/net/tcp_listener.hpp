// A listening TCP socket on an IPv4 address, for the HTTP scraper of the metrics.
#pragma once

#include "core/socket_address.hpp"

namespace ostiar::net {

// Binds a close-on-exec TCP socket to `address` (with SO_REUSEADDR, so that a restart does not
// wait for the last run's closing connections) and listens. Throws
// StartupError("metrics listener <address>: <cause>").
int open_tcp_listener(const core::SocketAddressV4& address, int backlog);

}  // namespace ostiar::net
