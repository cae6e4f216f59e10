// OpenSSL's certificate and CRL times, as the service writes them in diagnostics.
#pragma once

#include <string>

#include <openssl/asn1.h>

namespace ostiar::core {

// "2025-01-31 23:59:59 UTC"; "?" when the time cannot be read.
std::string utc_text(const ASN1_TIME* time);

}  // namespace ostiar::core
