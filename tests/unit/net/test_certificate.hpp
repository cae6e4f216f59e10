// Client certificates made on the spot: only the subject matters to identification.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "core/openssl_handles.hpp"
#include "net/tls/peer_certificate.hpp"

namespace ostiar::testing {

// A certificate whose subject holds these common names, in this order (possibly none).
inline core::X509Ref certificate_with_common_names(const std::vector<std::string>& names) {
    core::X509Ref certificate(X509_new());
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    for (const std::string& name : names) {
        if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(name.data()),
                                       static_cast<int>(name.size()), -1, 0) != 1) {
            throw std::runtime_error("cannot add common name");
        }
    }
    return certificate;
}

// A common name stored as a UTF8String holding bytes that are not UTF-8: OpenSSL cannot convert it.
inline core::X509Ref certificate_with_broken_common_name() {
    core::X509Ref certificate(X509_new());
    static const unsigned char not_utf8[] = {'A', 0xFF};
    if (X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate.get()), NID_commonName,
                                   V_ASN1_UTF8STRING, not_utf8, sizeof not_utf8, -1, 0) != 1) {
        throw std::runtime_error("cannot add common name");
    }
    return certificate;
}

inline net::PeerCertificateSlot slot_of(core::X509Ref certificate) {
    return std::make_shared<const net::PeerCertificate>(
        net::make_peer_certificate(std::move(certificate)));
}

inline net::PeerCertificateSlot slot_with_common_names(const std::vector<std::string>& names) {
    return slot_of(certificate_with_common_names(names));
}

}  // namespace ostiar::testing
