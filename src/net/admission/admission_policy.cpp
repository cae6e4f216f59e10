/*
 * Derives the limit of each admission rule from the settings and the descriptor limit, and decides
 * from counts what happens to a connection. The decision functions keep no state and take no lock:
 * the ledger calls accept_decision under its own mutex, while HandshakeSlots passes its counts and
 * limits to address_decision and then slot_decision. A decision without a rule means admitted, and
 * its action then carries no meaning.
 */
#include "net/admission/admission_policy.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include <fmt/format.h>

#include "net/admission/handshake_slots.hpp"
#include "net/admission/identified_peers.hpp"

namespace ostiar::net {

namespace {

// Runs at compile time: info_of and AdmissionTable::limit use the enum value as an index, so a row
// out of place would silently give one rule the text or limit of another.
constexpr bool rules_in_order() {
    for (std::size_t i = 0; i < admission_rules.size(); ++i) {
        if (static_cast<std::size_t>(admission_rules[i].rule) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rules_in_order(), "admission_rules is indexed by the rule");

}  // namespace

std::string_view to_string(AdmissionStage stage) {
    switch (stage) {
        case AdmissionStage::accept:
            return "accept";
        case AdmissionStage::first_bytes:
            return "first_bytes";
        case AdmissionStage::handshake:
            return "handshake";
    }
    return "accept";
}

std::string_view to_string(AdmissionAction action) {
    switch (action) {
        case AdmissionAction::pause_accepting:
            return "pause_accepting";
        case AdmissionAction::close:
            return "close";
        case AdmissionAction::queue:
            return "queue";
        case AdmissionAction::displace_stalled:
            return "displace_stalled";
    }
    return "close";
}

// With 4 workers of 1000 connections and 1024 descriptors, the capacity is min(1024, 4000) = 1024,
// the default address cap 1024 / 4 = 256, and the room for lines min(1024 / 4, 1000) / 2 = 128. A
// setting of 0 for either per-address limit selects its default.
AdmissionTable admission_table(const ServerSettings& settings, std::size_t descriptors) {
    assert(settings.workers > 0 && settings.max_handshakes_per_worker > 0);
    const std::size_t connections = settings.max_connections_per_worker * settings.workers;
    // What the process can hold.
    const std::size_t capacity = std::min(descriptors, connections);
    const std::size_t slots = settings.max_handshakes_per_worker;

    AdmissionTable table;
    table.stall = settings.handshake_stall;
    table.capacity = capacity;
    // Each rule needs its call below: a row left out would keep limit 0, which the >= tests of
    // accept_decision take as already reached.
    auto set = [&table](AdmissionRule rule, std::uint64_t limit) {
        table.rows[static_cast<std::size_t>(rule)] = {info_of(rule), limit};
    };
    set(AdmissionRule::worker_room, settings.max_connections_per_worker);
    set(AdmissionRule::descriptor_reserve, 1);
    set(AdmissionRule::identified_reserve, capacity - identified_reserve(capacity));
    set(AdmissionRule::address_cap,
        settings.max_connections_per_address != 0
            ? settings.max_connections_per_address
            : default_connections_per_address(descriptors, connections));
    set(AdmissionRule::first_bytes,
        static_cast<std::uint64_t>(settings.connection.first_byte_timeout.count()));
    set(AdmissionRule::address_share, settings.max_handshakes_per_address != 0
                                          ? settings.max_handshakes_per_address
                                          : handshakes_per_address(slots));
    // A line longer than a worker's slots is no burst of DCUs but a flood.
    set(AdmissionRule::address_line, slots);
    // Connections in a line hold descriptors: they may while the worker's connections are below
    // half of its part of the process's descriptors.
    set(AdmissionRule::line_room,
        std::min(descriptors / settings.workers, settings.max_connections_per_worker) / 2);
    set(AdmissionRule::slots, slots);
    set(AdmissionRule::handshake_limit,
        static_cast<std::uint64_t>(settings.connection.handshake_timeout.count()));
    return table;
}

std::size_t default_connections_per_address(std::size_t descriptors, std::size_t connections) {
    // The floor matters for small capacities: 3 / 4 is 0, and a cap of 0 would refuse the first
    // connection of each address.
    return std::max<std::size_t>(std::min(descriptors, connections) / 4, 1);
}

std::string admission_line(const AdmissionTable& table) {
    fmt::memory_buffer out;
    for (const AdmissionRow& row : table.rows) {
        if (out.size() != 0) {
            fmt::format_to(std::back_inserter(out), "; ");
        }
        // The row opens with its reason label, not the rule's name: 64 slots read
        // "stalled_for_waiter handshake handshakes per worker<=64 handshakes displace_stalled",
        // followed by the stall time.
        fmt::format_to(std::back_inserter(out), "{} {} {}<={} {} {}", row.info.reason,
                       to_string(row.info.stage), row.info.resource, row.limit, row.info.unit,
                       to_string(row.info.action));
        if (row.info.action == AdmissionAction::displace_stalled) {
            fmt::format_to(std::back_inserter(out), " after {} ms", table.stall.count());
        }
        if (!row.info.exemption.empty()) {
            fmt::format_to(std::back_inserter(out), " (exempt: {})", row.info.exemption);
        }
    }
    return fmt::to_string(out);
}

AdmissionDecision accept_decision(const AdmissionTable& table, const AcceptState& state) {
    // The reserve first: under a flood from many addresses it is what most refusals meet.
    if (state.open_total >= table.limit(AdmissionRule::identified_reserve) && !state.identified) {
        return {AdmissionRule::identified_reserve, AdmissionAction::close};
    }
    // An identified address passes the reserve but still meets this cap. The count excludes the
    // newcomer, so with a cap of 256 the 256th connection sees 255 and is admitted, and the next
    // sees 256 and is refused.
    if (state.open_from_address >= table.limit(AdmissionRule::address_cap)) {
        return {AdmissionRule::address_cap, AdmissionAction::close};
    }
    return {};
}

// The order matters: a stalled handshake is displaced before the line is looked at, and a full
// line is reported as address_line even when the worker has no room either. HandshakeSlots relies
// on this when it leaves `line_room` true without asking in those two cases.
AdmissionDecision address_decision(const AddressArrival& arrival) {
    if (arrival.from_address < arrival.share) {
        return {};
    }
    if (arrival.stalled_of_address) {
        return {AdmissionRule::address_share, AdmissionAction::displace_stalled};
    }
    if (arrival.lined_up >= arrival.line_limit) {
        return {AdmissionRule::address_line, AdmissionAction::close};
    }
    if (!arrival.line_room) {
        return {AdmissionRule::line_room, AdmissionAction::close};
    }
    // The rule's row names displace_stalled; queue replaces it here because nothing of this
    // address has stalled.
    return {AdmissionRule::address_share, AdmissionAction::queue};
}

AdmissionDecision slot_decision(bool slots_full, bool stalled_in_slot) {
    if (!slots_full) {
        return {};
    }
    return {AdmissionRule::slots,
            stalled_in_slot ? AdmissionAction::displace_stalled : AdmissionAction::queue};
}

}  // namespace ostiar::net
