// The audit line of a refused TLS client, when `server.log_refused_handshakes` is on: one warning
// per refusal, held to a line per address and minute (refusal_rate_limit.hpp). Off, a refusal is
// only counted and kept for the status, as always.
#pragma once

#include <string>

#include "net/admission/refusal_rate_limit.hpp"
#include "net/tls/handshake_failure.hpp"

namespace ostiar::net {

// Takes effect with the next refusal, on every worker.
void set_log_refused_handshakes(bool on);
bool log_refused_handshakes();

// Writes the failure's line if the setting is on and the limit of its address allows.
void log_refused_handshake(const HandshakeFailure& failure, core::MonotonicTime now);

// Refused TLS client 192.0.2.7:51234: certificate revoked, CN "door-1@192.0.2.7" (3 more since)
// The reason is the one the status lists; the name, from the client, is escaped.
std::string refused_handshake_line(const HandshakeFailure& failure, const RefusalVerdict& verdict);

}  // namespace ostiar::net
