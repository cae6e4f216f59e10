/*
 * Turns a failed handshake into a kind and a text, and recovers the name on the certificate that
 * was rejected. keep_rejected_certificate runs inside OpenSSL's verification and stores the leaf
 * in a slot of the connection's SSL; rejected_common_name reads that slot later, so the SSL must
 * still exist then. classify_handshake_failure needs neither, as it works from the verify result
 * and the error code alone.
 */
#include "net/tls/handshake_failure.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ssl/error.hpp>

#include "net/tls/peer_certificate.hpp"

namespace ostiar::net {

namespace {

// The result does not tell which link of the chain failed, so an expired intermediate counts as
// expired just as an expired leaf does. Codes without a case here become other, and the reason
// text still tells them apart.
HandshakeFailureKind kind_of_verify_error(long verify_result) {
    switch (verify_result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return HandshakeFailureKind::unknown_ca;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return HandshakeFailureKind::expired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return HandshakeFailureKind::not_yet_valid;
        case X509_V_ERR_CERT_REVOKED:
            return HandshakeFailureKind::revoked;
        default:
            return HandshakeFailureKind::other;
    }
}

// The reasons of the SSL library that mean client and server share no protocol version or cipher
// suite, or that the client does not speak TLS at all.
bool is_protocol_or_cipher_mismatch(int reason) {
    switch (reason) {
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_NO_SHARED_GROUPS:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_INAPPROPRIATE_FALLBACK:
        // These two come from a peer that sent plain HTTP, or a proxy's CONNECT request, to the
        // TLS port.
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
            return true;
        default:
            return false;
    }
}

// Where the connection keeps the certificate its verification rejected.
int rejected_certificate_index() {
    // Registered once, so that the function that stores and the one that reads use the same slot;
    // a new index per call would never find the certificate. The lambda runs when the SSL is freed
    // and drops the slot's reference.
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                             [](void*, void* certificate, CRYPTO_EX_DATA*, int, long, void*) {
                                 X509_free(static_cast<X509*>(certificate));
                             });
    return index;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a label. The last return covers values outside the enum.
std::string_view to_string(HandshakeFailureKind kind) {
    switch (kind) {
        case HandshakeFailureKind::no_certificate:
            return "no_certificate";
        case HandshakeFailureKind::unknown_ca:
            return "unknown_ca";
        case HandshakeFailureKind::expired:
            return "expired";
        case HandshakeFailureKind::not_yet_valid:
            return "not_yet_valid";
        case HandshakeFailureKind::revoked:
            return "revoked";
        case HandshakeFailureKind::protocol_or_cipher:
            return "protocol_or_cipher";
        case HandshakeFailureKind::timeout:
            return "timeout";
        case HandshakeFailureKind::other:
            return "other";
    }
    return "other";
}

HandshakeFailureCause classify_handshake_failure(long verify_result,
                                                 const boost::system::error_code& error) {
    // A failed verification is looked at first, because its code names the exact fault while the
    // handshake's own error is less specific.
    if (verify_result != X509_V_OK) {
        return {kind_of_verify_error(verify_result), X509_verify_cert_error_string(verify_result)};
    }
    // The step through unsigned int below prevents sign extension: where long has 64 bits,
    // -2147483648 becomes 0x80000000 and not 0xFFFFFFFF80000000.
    if (error.category() == boost::asio::error::get_ssl_category()) {
        // The error code holds OpenSSL's packed error (see TlsSocket).
        const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
        const int reason = ERR_GET_REASON(code);
        // The texts are loaded with the first TLS context; loading them here too costs one check.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
        const char* text = ERR_reason_error_string(code);
        std::string reason_text = text != nullptr ? text : error.message();
        // Reason numbers have a meaning only within their library, so they are compared with the
        // SSL_R_ constants only once the library is known to match.
        if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
            if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
                return {HandshakeFailureKind::no_certificate, std::move(reason_text)};
            }
            if (is_protocol_or_cipher_mismatch(reason)) {
                return {HandshakeFailureKind::protocol_or_cipher, std::move(reason_text)};
            }
        }
        return {HandshakeFailureKind::other, std::move(reason_text)};
    }
    return {HandshakeFailureKind::other, error.message()};
}

int keep_rejected_certificate(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok == 1) {
        return preverify_ok;
    }
    // This is null when the verification does not belong to a connection, as when peer_recheck.cpp
    // runs the context's callback; nothing is kept then.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* certificate = X509_STORE_CTX_get0_cert(store);  // the leaf being verified
    const int index = rejected_certificate_index();
    // OpenSSL may call back for several faults of one chain, each time with the same leaf, so a
    // filled slot is left alone. The store only lends the certificate, hence the slot needs a
    // reference of its own.
    if (ssl != nullptr && certificate != nullptr && SSL_get_ex_data(ssl, index) == nullptr &&
        X509_up_ref(certificate) == 1) {
        // The slot did not take the new reference, so it is given back here.
        if (SSL_set_ex_data(ssl, index, certificate) != 1) {
            X509_free(certificate);
        }
    }
    return preverify_ok;
}

std::optional<std::string> rejected_common_name(SSL* ssl) {
    if (ssl == nullptr) {
        return std::nullopt;
    }
    auto* certificate = static_cast<X509*>(SSL_get_ex_data(ssl, rejected_certificate_index()));
    if (certificate == nullptr) {
        return std::nullopt;
    }
    // This extra reference is for the X509Ref below; the slot keeps its own, and the name can be
    // asked for again.
    X509_up_ref(certificate);
    return make_peer_certificate(core::X509Ref(certificate)).common_name;
}

}  // namespace ostiar::net
