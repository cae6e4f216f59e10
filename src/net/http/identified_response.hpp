// The sessions' side of the identified clients: an answer that identified a configured client
// tells the admission where that client is.
#pragma once

#include <optional>

#include "core/socket_address.hpp"
#include "net/admission/identified_peers.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::net {

// After a response: remembers the peer's address in `clients` (none: nobody asks) when the
// response says its request identified a client.
void remember_if_identified(IdentifiedClients* clients, const HttpResponse& response,
                            const std::optional<core::SocketAddressV4>& peer);

}  // namespace ostiar::net
