// The latest failed handshakes, for the status. Failures are rare next to requests, so one mutex
// is cheap enough.
#pragma once

#include <cstddef>
#include <vector>

#include "net/handshake_failure.hpp"

namespace ostiar::net {

inline constexpr std::size_t kept_handshake_failures = 64;

void remember_handshake_failure(HandshakeFailure failure);

// Oldest first, at most kept_handshake_failures.
std::vector<HandshakeFailure> recent_handshake_failures();

}  // namespace ostiar::net
