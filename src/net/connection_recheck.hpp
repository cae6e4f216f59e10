// An open connection checked again when the TLS context it was made with is replaced: a client
// whose certificate the new context revokes or no longer trusts does not stay on keep-alive.
#pragma once

#include <openssl/ssl.h>

namespace ostiar::net {

struct ConnectionFacts;

// Whether the connection over `connection` (its chain) with these facts (its certificate and
// peer) may stay open under `context`. A refusal logs one warning line naming the peer, the
// certificate's common name and why, and is counted.
bool keeps_connection(SSL_CTX* context, SSL* connection, const ConnectionFacts& facts);

}  // namespace ostiar::net
