// Owning handles for the OpenSSL objects that the service and its tools hold: one deleter per
// type, so no caller writes its own, and a counted certificate reference that copies cheaply.
#pragma once

#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostiar::core {

template <auto Free>
struct OpensslFree {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

inline void free_certificate_stack(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}

using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslFree<SSL_free>>;
using SslContextPtr = std::unique_ptr<SSL_CTX, OpensslFree<SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OpensslFree<X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpensslFree<X509_STORE_free>>;
using X509StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpensslFree<X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpensslFree<free_certificate_stack>>;

// An owned reference to an X.509 certificate: copies raise OpenSSL's reference count, so every
// request of a connection can hold the peer certificate without copying it.
class X509Ref {
  public:
    X509Ref() = default;
    // Takes over a reference the caller owns (as SSL_get1_peer_certificate returns it).
    explicit X509Ref(X509* owned) noexcept : certificate_(owned) {}
    X509Ref(const X509Ref& other) noexcept : certificate_(other.certificate_) {
        if (certificate_ != nullptr) {
            X509_up_ref(certificate_);
        }
    }
    X509Ref(X509Ref&& other) noexcept : certificate_(std::exchange(other.certificate_, nullptr)) {}
    X509Ref& operator=(X509Ref other) noexcept {
        std::swap(certificate_, other.certificate_);
        return *this;
    }
    ~X509Ref() { X509_free(certificate_); }

    X509* get() const noexcept { return certificate_; }
    explicit operator bool() const noexcept { return certificate_ != nullptr; }

  private:
    X509* certificate_ = nullptr;
};

}  // namespace ostiar::core
