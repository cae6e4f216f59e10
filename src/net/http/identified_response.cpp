/*
 * Passes a peer's address on to the identified clients only when the response vouches for it and
 * both exist.
 */
#include "net/http/identified_response.hpp"

namespace ostiar::net {

void remember_if_identified(IdentifiedClients* clients, const HttpResponse& response,
                            const std::optional<core::SocketAddressV4>& peer) {
    if (clients != nullptr && response.identified_client && peer) {
        clients->remember(address_value(*peer));
    }
}

}  // namespace ostiar::net
