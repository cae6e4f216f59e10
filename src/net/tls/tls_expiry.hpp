// When the files of a TLS context stop working: the server certificate's and the CA's notAfter,
// and the revocation list's next update. Read once when a context is built, for the status.
#pragma once

#include <optional>

#include <openssl/asn1.h>
#include <openssl/ssl.h>

#include "core/clock.hpp"

namespace ostiar::net {

struct TlsExpiry {
    std::optional<core::UtcTime> server_certificate;
    std::optional<core::UtcTime> ca_certificate;
    // None without a revocation list, or when the list names no next update.
    std::optional<core::UtcTime> crl_next_update;
};

// An ASN.1 time as a UTC time point; none when it is absent or cannot be read.
std::optional<core::UtcTime> utc_time_of(const ASN1_TIME* time);

// Reads the context's own certificate and its client certificate store. Not to be called while
// workers verify with the context: the store's object list is read without its lock.
TlsExpiry read_tls_expiry(SSL_CTX* context);

}  // namespace ostiar::net
