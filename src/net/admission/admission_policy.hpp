// Admission on one screen: every rule that decides whether a connection may open, speak, wait or
// begin its handshake, one row each. A row names its stage, the resource it bounds, the limit in
// force (derived from the descriptor limit and the server's settings), who is exempt, what
// happens past the limit, and the reason label its refusals are counted and shown under. The
// accept thread (server.cpp, through the ledger), the workers' first-byte wait (tls_connection.cpp)
// and their handshake slots (handshake_slots.cpp) all read their limits from this table.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/admission/server_settings.hpp"

namespace ostiar::net {

enum class AdmissionStage { accept, first_bytes, handshake };

enum class AdmissionAction {
    pause_accepting,   // new connections wait in the listen backlog
    close,             // the connection is closed at once
    queue,             // it waits for its turn
    displace_stalled,  // a stalled handshake gives its place up; with none stalled, it waits
};

enum class AdmissionRule : std::uint8_t {
    worker_room,         // open connections per worker
    descriptor_reserve,  // a spare descriptor, for when the process has none left
    identified_reserve,  // the connections kept for addresses where a client identified
    address_cap,         // open connections from one source address, over all workers
    first_bytes,         // the wait for a connection's first bytes
    address_share,       // handshakes waiting or in a slot from one address, per worker
    address_line,        // connections in one address's line for its share
    line_room,           // the worker's descriptors to spare for connections in a line
    slots,               // handshakes under way at once, per worker
    handshake_limit,     // the time a handshake may take, counted from the first bytes
};

inline constexpr std::size_t admission_rule_count = 10;

// What a rule is, whatever its limit.
struct AdmissionRuleInfo {
    AdmissionRule rule;
    AdmissionStage stage;
    std::string_view resource;
    std::string_view unit;       // of the limit
    std::string_view exemption;  // empty: nobody is exempt
    AdmissionAction action;
    // The label of its refusals; a rule that only pauses the accepting refuses nobody.
    std::string_view reason;
};

// Indexed by the rule: the one list the log line, the status and the counters read.
inline constexpr std::array<AdmissionRuleInfo, admission_rule_count> admission_rules{{
    {AdmissionRule::worker_room, AdmissionStage::accept, "open connections per worker",
     "connections", "", AdmissionAction::pause_accepting, "worker_full"},
    {AdmissionRule::descriptor_reserve, AdmissionStage::accept, "spare descriptors", "descriptors",
     "", AdmissionAction::close, "no_descriptors"},
    {AdmissionRule::identified_reserve, AdmissionStage::accept,
     "open connections of unidentified addresses", "connections", "identified addresses",
     AdmissionAction::close, "identified_reserve"},
    {AdmissionRule::address_cap, AdmissionStage::accept, "open connections per address",
     "connections", "", AdmissionAction::close, "address_cap"},
    {AdmissionRule::first_bytes, AdmissionStage::first_bytes, "wait for the first bytes", "ms", "",
     AdmissionAction::close, "no_first_bytes"},
    {AdmissionRule::address_share, AdmissionStage::handshake, "handshakes per address and worker",
     "handshakes", "", AdmissionAction::displace_stalled, "stalled_for_address"},
    {AdmissionRule::address_line, AdmissionStage::handshake, "line per address and worker",
     "connections", "", AdmissionAction::close, "address_line_full"},
    {AdmissionRule::line_room, AdmissionStage::handshake,
     "open connections per worker while lines take newcomers", "connections", "",
     AdmissionAction::close, "no_line_room"},
    {AdmissionRule::slots, AdmissionStage::handshake, "handshakes per worker", "handshakes", "",
     AdmissionAction::displace_stalled, "stalled_for_waiter"},
    {AdmissionRule::handshake_limit, AdmissionStage::handshake, "handshake time", "ms", "",
     AdmissionAction::close, "handshake_timeout"},
}};

constexpr const AdmissionRuleInfo& info_of(AdmissionRule rule) {
    return admission_rules[static_cast<std::size_t>(rule)];
}

// Whether a rule refuses connections: one that only pauses the accepting refuses nobody, and has
// no refusals to count.
constexpr bool refuses(const AdmissionRuleInfo& rule) {
    return rule.action != AdmissionAction::pause_accepting;
}

std::string_view to_string(AdmissionStage stage);
std::string_view to_string(AdmissionAction action);

struct AdmissionRow {
    AdmissionRuleInfo info;
    std::uint64_t limit = 0;
};

// The table in force: admission_rules with their limits.
struct AdmissionTable {
    std::array<AdmissionRow, admission_rule_count> rows{};
    // A handshake that has taken in nothing for this long counts as stalled (the rows that
    // displace the stalled).
    std::chrono::milliseconds stall{0};
    // What the process can hold: the smaller of its descriptors and the workers' connection limit.
    std::size_t capacity = 0;

    std::uint64_t limit(AdmissionRule rule) const {
        return rows[static_cast<std::size_t>(rule)].limit;
    }
};

// The limits for `descriptors` (the soft RLIMIT_NOFILE) and the settings; unset settings take
// their defaults: an address's cap is a quarter of what the process can hold (the smaller of the
// descriptors and the workers' connection limit), its handshake share a 32nd of the slots.
AdmissionTable admission_table(const ServerSettings& settings, std::size_t descriptors);

// The cap of open connections per address when none is configured: a quarter of what the process
// can hold, the smaller of its descriptors and the connection limit of all workers. A site whose
// DCUs all reach the service through one NAT address still has room for thousands of them (65536
// under the unit's 262144 descriptors), while three quarters stay for everyone else. At least 1.
std::size_t default_connections_per_address(std::size_t descriptors, std::size_t connections);

// "rule stage resource<=limit unit action [exempt: ...]" for each row, separated by "; ".
std::string admission_line(const AdmissionTable& table);

// What a rule decided. No rule: admitted (to the next stage, or to a slot at once).
struct AdmissionDecision {
    std::optional<AdmissionRule> rule;
    AdmissionAction action = AdmissionAction::close;  // the rule's own or, for a line, queue

    bool admitted() const { return !rule.has_value(); }
};

// The accept stage, for a connection just accepted (the listener pauses before, while no worker
// has room: worker_room).
struct AcceptState {
    std::size_t open_total = 0;         // before this one
    std::size_t open_from_address = 0;  // before this one
    bool identified = false;            // its address has identified a client
};

AdmissionDecision accept_decision(const AdmissionTable& table, const AcceptState& state);

// The handshake stage, first for the connection's address: at its share it takes the place of a
// stalled handshake of its address, else waits in the address's line if the line and the worker
// have room.
struct AddressArrival {
    std::size_t from_address = 0;  // waiting or in a slot, before this one
    std::size_t share = 0;
    bool stalled_of_address = false;  // asked only at the share
    std::size_t lined_up = 0;
    std::size_t line_limit = 0;
    bool line_room = true;  // the worker has descriptors to spare for a line
};

AdmissionDecision address_decision(const AddressArrival& arrival);

// Then for a slot: with all taken, the most stalled handshake in one gives its slot up, or the
// connection waits for one.
AdmissionDecision slot_decision(bool slots_full, bool stalled_in_slot);

}  // namespace ostiar::net
