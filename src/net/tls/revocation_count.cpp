/*
 * Sums the entries of the CRLs in the store that verifies peers; a serial number listed in two
 * CRLs counts twice.
 */
#include "net/tls/revocation_count.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostiar::net {

std::size_t revoked_certificate_count(SSL_CTX* context) {
    X509_STORE* store = nullptr;
    SSL_CTX_get0_verify_cert_store(context, &store);
    // No separate verify store was set: the context's general certificate store does the
    // verifying.
    if (store == nullptr) {
        store = SSL_CTX_get_cert_store(context);
    }
    if (store == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) != X509_LU_CRL) {
            continue;
        }
        const STACK_OF(X509_REVOKED)* revoked =
            X509_CRL_get_REVOKED(X509_OBJECT_get0_X509_CRL(object));
        // The stack is null for a CRL without entries, and its size would then be -1, which as
        // size_t would corrupt the sum.
        count += revoked == nullptr ? 0 : static_cast<std::size_t>(sk_X509_REVOKED_num(revoked));
    }
    return count;
}

}  // namespace ostiar::net
