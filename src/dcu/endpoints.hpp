// The three DCU endpoints. Each holds the registry mutex for its whole handling and does nothing
// under it that waits: it only reads or writes the registry, logs and sends into the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "dcu/identification.hpp"
#include "dcu/query.hpp"
#include "dcu/shared_registry.hpp"
#include "net/http_message.hpp"

namespace ostiar {

// The heartbeat reply; on the wire {"unix_timestamp":"0x<upper-case hex>"}.
struct HeartBeatResponse {
    std::int64_t unix_timestamp = 0;  // whole seconds since 1970-01-01T00:00:00Z
};

enum class CardCommand { granted, denied };

// The card reply; on the wire {"cmd":"granted","timeout":5} or {"cmd":"denied","timeout":null}.
struct AuthReqResponse {
    CardCommand cmd = CardCommand::denied;
    std::optional<std::uint16_t> timeout;
};

// Compact JSON, members in declaration order.
std::string to_json(const HeartBeatResponse& response);
std::string to_json(const AuthReqResponse& response);

// Records the heartbeat (NotSeen or Down -> Up is logged and notified) and answers with the
// service's clock. 401 for an id that is not configured.
HttpResponse handle_heartbeat(const Authorized& who, SharedRegistry& shared, const Clock& clock);

// Granted with the DCU's door timeout when the UID is in the granted-card set, else denied.
// Changes nothing in the registry. 401 for an id that is not configured.
HttpResponse handle_card_auth_req(const AuthReq& request, const Authorized& who,
                                  SharedRegistry& shared);

// Writes the event to the log and answers "OK". Changes nothing in the registry. 401 for an id
// that is not configured.
HttpResponse handle_event(const DcuEvent& event, const Authorized& who, SharedRegistry& shared);

}  // namespace ostiar
