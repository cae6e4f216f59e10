#include "net/tls/peer_recheck.hpp"

#include <cassert>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "core/openssl_handles.hpp"

namespace ostiar::net {

namespace {

// The store that verifies client certificates: the context's verify store when it has one (the
// service's contexts do), else its certificate store, as a handshake picks it.
X509_STORE* client_certificate_store(SSL_CTX* context) {
    X509_STORE* store = nullptr;
    SSL_CTX_get0_verify_cert_store(context, &store);
    return store != nullptr ? store : SSL_CTX_get_cert_store(context);
}

}  // namespace

ClientVerification verify_client_certificate(SSL_CTX* context, X509* certificate,
                                             STACK_OF(X509) * chain) {
    assert(context != nullptr && certificate != nullptr);
    core::X509StoreContextPtr verification(X509_STORE_CTX_new());
    if (!verification || X509_STORE_CTX_init(verification.get(), client_certificate_store(context),
                                             certificate, chain) != 1) {
        ERR_clear_error();
        return {X509_V_ERR_OUT_OF_MEM, 0};
    }
    // As a server verifies its client during the handshake: the client purpose, then the
    // context's own parameters and callback.
    X509_STORE_CTX_set_default(verification.get(), "ssl_client");
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(verification.get()),
                           SSL_CTX_get0_param(context));
    if (SSL_verify_cb callback = SSL_CTX_get_verify_callback(context)) {
        X509_STORE_CTX_set_verify_cb(verification.get(), callback);
    }
    const int verified = X509_verify_cert(verification.get());
    const long result = X509_STORE_CTX_get_error(verification.get());
    const int depth = X509_STORE_CTX_get_error_depth(verification.get());
    ERR_clear_error();
    if (verified == 1) {
        return {X509_V_OK, 0};
    }
    return {result != X509_V_OK ? result : X509_V_ERR_UNSPECIFIED, depth};
}

RecheckVerdict recheck_verdict(const ClientVerification& verification) {
    switch (verification.result) {
        case X509_V_ERR_CERT_REVOKED:
            return verification.depth > 0 ? RecheckVerdict::issuer_revoked
                                          : RecheckVerdict::revoked;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:  // a CA of the same name with another key
        case X509_V_ERR_CERT_UNTRUSTED:
            return RecheckVerdict::unknown_ca;
        default:
            return RecheckVerdict::kept;
    }
}

}  // namespace ostiar::net
