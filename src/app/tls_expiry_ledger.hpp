// The expiry times of the TLS files in use: written by the main thread at start-up and with each
// replaced TLS context, read by the status thread. One mutex, held only to copy.
#pragma once

#include <mutex>

#include "net/tls/tls_expiry.hpp"

namespace ostiar::app {

class TlsExpiryLedger {
  public:
    void note(const net::TlsExpiry& expiry) {
        std::lock_guard lock(mutex_);
        expiry_ = expiry;
    }

    net::TlsExpiry read() const {
        std::lock_guard lock(mutex_);
        return expiry_;
    }

  private:
    mutable std::mutex mutex_;
    net::TlsExpiry expiry_;
};

}  // namespace ostiar::app
