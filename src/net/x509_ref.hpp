// An owned reference to an X.509 certificate: copies raise OpenSSL's reference count.
#pragma once

#include <utility>

#include <openssl/x509.h>

namespace ostiar {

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

}  // namespace ostiar
