// The latest failed handshakes, for the status. Failures are rare next to requests, so one mutex
// is cheap enough.
#pragma once

#include <cstddef>
#include <vector>

#include "net/tls/handshake_failure.hpp"

namespace ostiar::net {

inline constexpr std::size_t kept_handshake_failures = 64;
// So that one client failing again and again (with a new name each time, say) cannot push the
// failures of the others out: its own oldest makes room instead.
inline constexpr std::size_t kept_handshake_failures_per_address = 4;

void remember_handshake_failure(HandshakeFailure failure);

// Oldest first, at most kept_handshake_failures, at most kept_handshake_failures_per_address of
// one peer IP address (any port).
std::vector<HandshakeFailure> recent_handshake_failures();

}  // namespace ostiar::net
