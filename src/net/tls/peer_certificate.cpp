/*
 * Extracts the expiry time and the first common name from a certificate and keeps both beside the
 * reference to it. A missing or unreadable name does not throw; it leaves a text in
 * common_name_failure.
 */
#include "net/tls/peer_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/openssl_errors.hpp"
#include "net/tls/tls_expiry.hpp"

namespace ostiar::net {

PeerCertificate make_peer_certificate(core::X509Ref certificate) {
    PeerCertificate peer{std::move(certificate), std::nullopt, {}, std::nullopt};
    if (!peer.certificate) {
        peer.common_name_failure = "Cannot get certificate reference";
        return peer;
    }
    // Read before the name, so that a certificate without a usable common name still has its
    // expiry time.
    peer.not_after = utc_time_of(X509_get0_notAfter(peer.certificate.get()));
    X509_NAME* subject = X509_get_subject_name(peer.certificate.get());
    // Starting at -1 includes the first entry in the search; a negative result means there is no
    // common name.
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
    if (entry == nullptr) {
        peer.common_name_failure = "Cannot get Name entry reference";
        return peer;
    }
    ERR_clear_error();
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) {
        peer.common_name_failure = core::take_openssl_errors();
        return peer;
    }
    // The explicit length keeps any zero bytes inside the name. The buffer was allocated by
    // OpenSSL and is freed once copied.
    peer.common_name.emplace(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return peer;
}

}  // namespace ostiar::net
