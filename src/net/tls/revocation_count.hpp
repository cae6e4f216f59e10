// How many certificates the revocation lists of a TLS context revoke: what a reload reports as
// the revocation list's size.
#pragma once

#include <cstddef>

#include <openssl/ssl.h>

namespace ostiar::net {

// The entries of every CRL in the context's client certificate store; 0 without a list.
std::size_t revoked_certificate_count(SSL_CTX* context);

}  // namespace ostiar::net
