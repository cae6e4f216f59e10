// Certificate and CRL fields as one line of text for the report.
#pragma once

#include <string>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace ostiar::check {

// The name in RFC 2253 form ("CN=ostiar CA,O=..."), "(empty name)" or "?" when it cannot be
// printed.
std::string name_text(const X509_NAME* name);

// "2025-01-31 12:00:00 UTC", or "?" for a time OpenSSL cannot convert.
std::string utc_text(const ASN1_TIME* time);

// Whole days from now to the time (negative when it has passed), when OpenSSL can tell.
bool days_until(const ASN1_TIME* time, int& days);

}  // namespace ostiar::check
