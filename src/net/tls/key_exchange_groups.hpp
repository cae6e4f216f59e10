// The key-exchange groups a TLS context offers, in its order of preference: the list it was
// given, or the library's defaults, which the host's OpenSSL configuration may have reordered.
#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace ostiar::net {

// The names (X25519, P-256, ...) as OpenSSL gives them; empty when they cannot be read. Read
// from the ClientHello a probe connection of the context would send, which lists exactly the
// groups the context accepts, in its order.
std::vector<std::string> key_exchange_groups(SSL_CTX* context);

// "TLS key exchange groups in order of preference: X25519, P-256, X448, P-521, P-384"
std::string key_exchange_groups_line(const std::vector<std::string>& groups);

// Whether the first group is one of the fast ones (X25519, P-256); a slower first choice makes
// every full handshake pay for it.
bool prefers_fast_group(const std::vector<std::string>& groups);

}  // namespace ostiar::net
