#include "net/tls/peer_recheck.hpp"

#include <cassert>

#include <openssl/err.h>
#include <openssl/evp.h>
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

// What a verification under a known anchor needs in place of its signature checks.
struct KnownAnchor {
    const AnchorDigest* digest;
    int (*verify_all)(X509_STORE_CTX*);  // the store's own signature and time checks
};

int known_anchor_index() {
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The validity period of `certificate` at the verification's time, as OpenSSL checks it.
long validity_error(X509_STORE_CTX* context, X509* certificate) {
    const X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(parameters);
    if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return X509_V_OK;
    }
    time_t check_time = 0;
    time_t* at = nullptr;
    if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
        check_time = X509_VERIFY_PARAM_get_time(parameters);
        at = &check_time;
    }
    const int from = X509_cmp_time(X509_get0_notBefore(certificate), at);
    if (from == 0) {
        return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    }
    if (from > 0) {
        return X509_V_ERR_CERT_NOT_YET_VALID;
    }
    const int until = X509_cmp_time(X509_get0_notAfter(certificate), at);
    if (until == 0) {
        return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
    }
    return until < 0 ? X509_V_ERR_CERT_HAS_EXPIRED : X509_V_OK;
}

// Takes the place of the signature and time checks, which come after the revocation checks: under
// the anchor the chain was verified up to before, the times only, each link reported to the
// verify callback as OpenSSL reports it; under another, all of them.
int check_times_under_known_anchor(X509_STORE_CTX* context) {
    const auto* known =
        static_cast<const KnownAnchor*>(X509_STORE_CTX_get_ex_data(context, known_anchor_index()));
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    const int count = sk_X509_num(chain);
    assert(known != nullptr && count > 0);
    const auto anchor = certificate_digest(sk_X509_value(chain, count - 1));
    if (!anchor || *anchor != *known->digest) {
        return known->verify_all(context);
    }
    const X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(context);
    for (int depth = count - 1; depth >= 0; --depth) {
        X509* certificate = sk_X509_value(chain, depth);
        X509_STORE_CTX_set_current_cert(context, certificate);
        X509_STORE_CTX_set_error_depth(context, depth);
        const long error = validity_error(context, certificate);
        if (error != X509_V_OK) {
            X509_STORE_CTX_set_error(context, static_cast<int>(error));
        }
        if (callback(error == X509_V_OK ? 1 : 0, context) == 0) {
            return 0;
        }
    }
    return 1;
}

ClientVerification verify(SSL_CTX* context, X509* certificate, STACK_OF(X509) * chain,
                          const AnchorDigest* verified_anchor) {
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
    KnownAnchor known{verified_anchor, X509_STORE_CTX_get_verify(verification.get())};
    if (verified_anchor != nullptr && known.verify_all != nullptr &&
        X509_STORE_CTX_set_ex_data(verification.get(), known_anchor_index(), &known) == 1) {
        X509_STORE_CTX_set_verify(verification.get(), check_times_under_known_anchor);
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

}  // namespace

ClientVerification verify_client_certificate(SSL_CTX* context, X509* certificate,
                                             STACK_OF(X509) * chain) {
    return verify(context, certificate, chain, nullptr);
}

ClientVerification verify_resumed_client_certificate(SSL_CTX* context, X509* certificate,
                                                     STACK_OF(X509) * chain,
                                                     const AnchorDigest& verified_anchor) {
    return verify(context, certificate, chain, &verified_anchor);
}

std::optional<AnchorDigest> certificate_digest(X509* certificate) {
    AnchorDigest digest{};
    unsigned int size = 0;
    if (certificate == nullptr ||
        X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1 ||
        size != digest.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return digest;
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
