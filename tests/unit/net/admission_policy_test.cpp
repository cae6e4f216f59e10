/*
 * Pins the admission rules as plain numbers, without opening a connection. admission_table turns
 * settings and a descriptor count into limits; accept_decision judges a new connection against
 * them, while address_decision and slot_decision work from the state passed in. outcome reduces a
 * decision to a short text, so a case checks both the action and the rule named for it. The tables
 * rely on defaults of ServerSettings, so changing a default can move the expected numbers.
 */
#include "net/admission/admission_policy.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;

// Two workers on 1024 descriptors: capacity 1024, 128 kept for identified addresses, 256 per
// address.
AdmissionTable two_workers_on_1024() {
    ServerSettings settings;
    settings.workers = 2;
    return admission_table(settings, 1024);
}

// A decision as an operator reads it: the action and the reason label, or "admit".
std::string outcome(const AdmissionDecision& decision) {
    // The rule is dereferenced below, so a decision that does not admit has to carry one.
    if (decision.admitted()) {
        return "admit";
    }
    return std::string(to_string(decision.action)) + " " +
           std::string(info_of(*decision.rule).reason);
}

struct AcceptCase {
    std::string name;
    // In order: connections open in all, those open from this address, and whether the address is
    // identified.
    AcceptState state;
    std::string outcome;
};

TEST(AdmissionPolicy, TheAcceptStageClosesAtTheReserveOrTheCapAndNamesWhich) {
    const AdmissionTable table = two_workers_on_1024();
    const AcceptCase cases[] = {
        {"nothing open", {0, 0, false}, "admit"},
        {"the last connection before the reserve", {895, 255, false}, "admit"},
        {"at the reserve, unidentified", {896, 0, false}, "close identified_reserve"},
        {"at the reserve, identified", {896, 0, true}, "admit"},
        {"identified, at the end of the capacity", {1023, 10, true}, "admit"},
        {"at its cap", {300, 256, false}, "close address_cap"},
        {"identified at its cap: the cap still holds", {300, 256, true}, "close address_cap"},
        {"at the reserve and at the cap: the reserve is named",
         {900, 256, false},
         "close identified_reserve"},
    };
    // Unidentified addresses stop at 1024 - 128 = 896: with 895 open one more gets in, with 896 it
    // does not. An identified address is still admitted with 1023 open, but 256 of its own stop it
    // too. When both limits are hit the reserve is named, so it takes precedence over the cap.
    for (const AcceptCase& c : cases) {
        EXPECT_EQ(outcome(accept_decision(table, c.state)), c.outcome) << c.name;
    }
}

struct AddressCase {
    std::string name;
    AddressArrival arrival;
    std::string outcome;
};

TEST(AdmissionPolicy, TheHandshakeStageDisplacesTheStalledLinesUpOrCloses) {
    // A stalled handshake of the same address is displaced even with the line full and no room for
    // one, so that check outranks both. Members left out take their defaults; the third case
    // queues without setting line_room, so that default has to permit a line.
    const AddressCase cases[] = {
        {"below its share", {.from_address = 1, .share = 2, .line_limit = 4}, "admit"},
        {"at its share, one of its own stalled",
         {.from_address = 2,
          .share = 2,
          .stalled_of_address = true,
          .lined_up = 4,
          .line_limit = 4,
          .line_room = false},
         "displace_stalled stalled_for_address"},
        {"at its share, none stalled: it lines up",
         {.from_address = 2, .share = 2, .lined_up = 3, .line_limit = 4},
         "queue stalled_for_address"},
        {"at its share, its line full",
         {.from_address = 2, .share = 2, .lined_up = 4, .line_limit = 4},
         "close address_line_full"},
        {"at its share, the worker short of descriptors",
         {.from_address = 2, .share = 2, .lined_up = 0, .line_limit = 4, .line_room = false},
         "close no_line_room"},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(outcome(address_decision(c.arrival)), c.outcome) << c.name;
    }
    // A false first argument admits even though the second is true; once the first is true, the
    // second chooses between queueing and displacing.
    EXPECT_EQ(outcome(slot_decision(false, true)), "admit");
    EXPECT_EQ(outcome(slot_decision(true, false)), "queue stalled_for_waiter");
    EXPECT_EQ(outcome(slot_decision(true, true)), "displace_stalled stalled_for_waiter");
}

struct LimitCase {
    std::string name;
    std::size_t workers;
    std::size_t descriptors;
    // Zero in either setting asks for the derived limit: 1024 / 4 = 256 connections per address,
    // and 256 slots / 32 = 8 for the share.
    std::size_t address_cap_setting;
    std::size_t share_setting;
    AdmissionRule rule;
    std::uint64_t limit;
};

TEST(AdmissionPolicy, LimitsComeFromTheDescriptorsAndTheSettings) {
    // Two workers of 25600 connections give 51200, of which 6400 are held back, leaving 44800;
    // with 1024 descriptors the descriptors are the tighter bound. Line room is half of one
    // worker's part: 1024 / 2 / 2 = 256, or 25600 / 2 = 12800 when the connection limit is the
    // tighter one.
    const LimitCase cases[] = {
        {"a worker's room is its connection limit", 2, 1024, 0, 0, AdmissionRule::worker_room,
         25600},
        {"the reserve on 1024 descriptors", 2, 1024, 0, 0, AdmissionRule::identified_reserve, 896},
        {"the reserve bounded by the connection limit", 2, 262144, 0, 0,
         AdmissionRule::identified_reserve, 51200 - 6400},
        {"a process that holds one connection keeps nothing back", 1, 1, 0, 0,
         AdmissionRule::identified_reserve, 1},
        {"a quarter of the capacity per address", 2, 1024, 0, 0, AdmissionRule::address_cap, 256},
        {"a configured cap", 2, 1024, 10, 0, AdmissionRule::address_cap, 10},
        {"a 32nd of the slots per address", 2, 1024, 0, 0, AdmissionRule::address_share, 8},
        {"a configured share", 2, 1024, 0, 3, AdmissionRule::address_share, 3},
        {"a line as long as the slots", 2, 1024, 0, 0, AdmissionRule::address_line, 256},
        {"lines while below half a worker's descriptors", 2, 1024, 0, 0, AdmissionRule::line_room,
         256},
        {"lines bounded by the connection limit", 1, 262144, 0, 0, AdmissionRule::line_room, 12800},
        {"the first-byte wait", 2, 1024, 0, 0, AdmissionRule::first_bytes, 10000},
        {"the handshake limit", 2, 1024, 0, 0, AdmissionRule::handshake_limit, 5000},
    };
    for (const LimitCase& c : cases) {
        ServerSettings settings;
        settings.workers = c.workers;
        settings.max_connections_per_address = c.address_cap_setting;
        settings.max_handshakes_per_address = c.share_setting;
        EXPECT_EQ(admission_table(settings, c.descriptors).limit(c.rule), c.limit) << c.name;
    }
}

TEST(AdmissionPolicy, TheLogLineNamesEveryRuleWithItsLimitActionAndExemption) {
    const std::string line = admission_line(two_workers_on_1024());
    // Runs over the rule list itself, so the reason of a rule added there must also appear in the
    // line.
    for (const AdmissionRuleInfo& rule : admission_rules) {
        EXPECT_NE(line.find(rule.reason), std::string::npos) << rule.reason;
    }
    EXPECT_NE(line.find("identified_reserve accept open connections of unidentified addresses<=896 "
                        "connections close (exempt: identified addresses)"),
              std::string::npos)
        << line;
    // two_workers_on_1024 sets neither the 256 nor the 1000 ms, so a changed default shows up
    // here.
    EXPECT_NE(line.find("stalled_for_waiter handshake handshakes per worker<=256 handshakes "
                        "displace_stalled after 1000 ms"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);  // one line
}

}  // namespace
}  // namespace ostiar::net
