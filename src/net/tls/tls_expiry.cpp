#include "net/tls/tls_expiry.hpp"

#include <ctime>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostiar::net {

namespace {

// The earlier of two times; an absent one does not count.
void keep_earliest(std::optional<core::UtcTime>& earliest, std::optional<core::UtcTime> time) {
    if (time && (!earliest || *time < *earliest)) {
        earliest = time;
    }
}

X509_STORE* verify_store_of(SSL_CTX* context) {
    X509_STORE* store = nullptr;
    SSL_CTX_get0_verify_cert_store(context, &store);
    return store != nullptr ? store : SSL_CTX_get_cert_store(context);
}

}  // namespace

std::optional<core::UtcTime> utc_time_of(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return std::nullopt;
    }
    const std::time_t seconds = timegm(&parts);
    return core::UtcTime(std::chrono::seconds(seconds));
}

TlsExpiry read_tls_expiry(SSL_CTX* context) {
    TlsExpiry expiry;
    if (context == nullptr) {
        return expiry;
    }
    if (X509* own = SSL_CTX_get0_certificate(context)) {
        expiry.server_certificate = utc_time_of(X509_get0_notAfter(own));
    }
    X509_STORE* store = verify_store_of(context);
    if (store == nullptr) {
        return expiry;
    }
    // The store holds the CA and at most the one revocation list that applies; of several, the
    // first to run out is the one that matters.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        switch (X509_OBJECT_get_type(object)) {
            case X509_LU_X509:
                keep_earliest(expiry.ca_certificate,
                              utc_time_of(X509_get0_notAfter(X509_OBJECT_get0_X509(object))));
                break;
            case X509_LU_CRL:
                keep_earliest(
                    expiry.crl_next_update,
                    utc_time_of(X509_CRL_get0_nextUpdate(X509_OBJECT_get0_X509_CRL(object))));
                break;
            default:
                break;
        }
    }
    return expiry;
}

}  // namespace ostiar::net
