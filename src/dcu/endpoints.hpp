// The three DCU endpoints. Each holds the registry mutex for its whole handling and does nothing
// under it that waits: it only reads or writes the registry, decides with the access policy, logs
// and sends into the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "dcu/identification.hpp"
#include "dcu/query.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::dcu {

// The heartbeat reply; on the wire {"unix_timestamp":"0x<upper-case hex>"}.
struct HeartBeatResponse {
    std::int64_t unix_timestamp = 0;  // whole seconds since 1970-01-01T00:00:00Z
};

enum class CardCommand { granted, denied };

// What decided a card request, copied out of the policy snapshot so that it outlives a reload:
// for the caller to record, never sent to the DCU.
struct CardDecision {
    bool granted = false;
    std::string reason;  // access::reason_text: "master card", "group staff", "expired"
    std::string holder;  // of a card in cards.csv; empty for the others

    bool operator==(const CardDecision&) const = default;
};

// The card reply; on the wire {"cmd":"granted","timeout":5} or {"cmd":"denied","timeout":null}.
struct AuthReqResponse {
    CardCommand cmd = CardCommand::denied;
    std::optional<std::uint16_t> timeout;
    CardDecision decision;  // not on the wire
};

// The event was written to the log.
struct EventRecorded {};

// The caller was identified, but its id is not configured (logged by the endpoint, at most once a
// minute per id with a count of the calls left out).
struct NotConfigured {};

template <typename Reply>
using EndpointResult = std::variant<Reply, NotConfigured>;

// Every endpoint notes the caller's address and certificate expiry in its entry, when configured.

// Records the heartbeat (NotSeen or Down -> Up is logged and notified) and the caller's address,
// and answers with the service's clock.
EndpointResult<HeartBeatResponse> handle_heartbeat(const Authorized& who, SharedRegistry& shared,
                                                   const core::Clock& clock);

// Granted with the DCU's door timeout when the access policy in force grants the card at this DCU
// at the clock's local time, else denied. Changes nothing in the registry but the caller's last
// address.
EndpointResult<AuthReqResponse> handle_card_auth_req(const AuthReq& request, const Authorized& who,
                                                     SharedRegistry& shared,
                                                     const core::Clock& clock);

// Writes the event to the log. Changes nothing in the registry but the caller's last address.
EndpointResult<EventRecorded> handle_event(const DcuEvent& event, const Authorized& who,
                                           SharedRegistry& shared,
                                           const core::Clock& clock = core::system_clock());

}  // namespace ostiar::dcu
