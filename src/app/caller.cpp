/*
 * Copies what the connection proved about its client into the record that identification reads,
 * and passes it on.
 */
#include "app/caller.hpp"

namespace ostiar::app {

dcu::CallerCredentials credentials_of(const net::HttpRequest& request) {
    dcu::CallerCredentials caller;
    caller.peer_address = request.peer_address;
    const net::PeerCertificate* peer = request.peer_certificate.get();
    // Without a certificate the expiry stays at its default. With one it is copied even when the
    // common name could not be read.
    if (peer == nullptr) {
        caller.common_name_failure = dcu::no_certificate_record;
        return caller;
    }
    caller.certificate_expiry = peer->not_after;
    if (peer->common_name) {
        caller.common_name = *peer->common_name;
    } else {
        caller.common_name_failure = peer->common_name_failure;
    }
    return caller;
}

std::variant<dcu::Authorized, dcu::IdentityRefusal> identify_caller(
    const net::HttpRequest& request) {
    return dcu::identify(credentials_of(request));
}

}  // namespace ostiar::app
