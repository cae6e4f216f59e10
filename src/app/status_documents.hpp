// The JSON documents of the status socket, built from copies taken under their locks.
#pragma once

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "dcu/registry_snapshot.hpp"
#include "net/admission/admission_policy.hpp"
#include "net/tls/handshake_failure.hpp"

namespace ostiar::app {

// /dcus: one object per DCU in the given order: id, state, last_seen (RFC 3339 UTC, null before
// its first heartbeat, even when Down), seconds_since_heartbeat (whole seconds before `now`, null
// before its first heartbeat), door_timeout,
// last_address ("ip:port" or null); then "notify": false for a DCU with notifications off and
// "flapping": true for one in `flapping`, only then.
std::string dcus_json(const std::vector<dcu::DcuSnapshot>& dcus, core::MonotonicTime now,
                      const std::vector<std::string>& flapping = {});

// /tls-failures: one object per failure in the given order: time, peer_address ("ip:port" or
// null), kind (the metric's reason label), reason (OpenSSL's text), common_name (or null).
std::string tls_failures_json(const std::vector<net::HandshakeFailure>& failures);

// /admission: the table in force. "capacity" (what the process can hold), "stall_ms", and
// "rules", one object per rule in the table's order: stage, resource, limit, unit, exemption (or
// null), action, reason, and refused (the count so far; null for a rule that refuses nobody).
std::string admission_json(const net::AdmissionTable& table,
                           const std::array<std::uint64_t, net::admission_rule_count>& refused);

}  // namespace ostiar::app
