/*
 * Checks who may open which door and when, along with the reason and holder reported. Each row
 * names a card, a door and a UTC instant; the test converts the instant to Berlin wall-clock time
 * and asks for a decision under one of two policies. The policies are built once and shared by all
 * rows, so a row must not depend on changing them. The last test skips the conversion and supplies
 * a local time directly, for a time of day that no instant can produce.
 */
#include "access/decision.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "access/load_policy.hpp"
#include "access/local_time.hpp"
#include "access_fixture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::access;
using namespace ostiar::access_test;

// Chooses the policy for a row: the master list alone, or the fixture's full set of schedules,
// groups, holidays and cards.
enum class Files { master_only, site };

// The holder is empty for master cards and unknown cards, and the card's listed holder otherwise,
// for refusals as well as grants.
struct DecisionCase {
    std::string card;
    std::string door;
    std::string at;  // UTC; decided in Europe/Berlin (UTC+1, UTC+2 from 28 March to 31 October)
    Files files;
    bool granted;
    std::string reason;
    std::string holder;
};

// Shown by GoogleTest when a row fails. The policy is part of the text because the same card, door
// and time can be decided differently under the other one.
std::ostream& operator<<(std::ostream& out, const DecisionCase& c) {
    return out << c.card << " at " << c.door << " at " << c.at
               << (c.files == Files::site ? "" : " (master list only)");
}

// Both policies are built on the first call, whichever is asked for, and live until the process
// ends. The returned reference therefore stays valid for every test.
const AccessPolicy& policy_of(Files files) {
    static const PolicySnapshot master_only =
        std::make_shared<const AccessPolicy>(master_only_policy(site_masters));
    static const PolicySnapshot site = [] {
        auto loaded = parse_policy(site_access_toml, &site_cards_csv, site_masters, site_dcus);
        // ADD_FAILURE records the problem without leaving the lambda, which has to return a value;
        // the ASSERT macros return void and would not compile here. The empty policy keeps the
        // reference valid, but rows that expect a known card then fail as well. The message itself
        // appears only in the test that made the first call.
        if (const auto* problem = std::get_if<PolicyProblem>(&loaded)) {
            ADD_FAILURE() << describe(*problem);
            return std::make_shared<const AccessPolicy>();
        }
        return std::get<LoadedPolicy>(loaded).policy;
    }();
    return files == Files::site ? *site : *master_only;
}

class Decisions : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decisions, FollowTheSitePolicyOnTheLocalWallClock) {
    // Must be in place before local_time_of runs, since the rows are written for Berlin whatever
    // zone the machine has. It is declared first and restores the old zone when the test ends,
    // also if an expectation fails.
    const ScopedTimeZone zone("Europe/Berlin");
    const DecisionCase& c = GetParam();
    // The decision sees only the local time, not the instant, so the same UTC hour can fall on
    // different sides of a schedule in winter and summer.
    const Decision decision = decide(policy_of(c.files), c.card, c.door, local_time_of(utc(c.at)));
    EXPECT_EQ(decision.granted, c.granted);
    // Compared as text, so changing the wording of a reason breaks these rows even if the decision
    // stays the same.
    EXPECT_EQ(reason_text(decision), c.reason);
    EXPECT_EQ(decision.holder, c.holder);
}

const auto M = Files::master_only;
const auto S = Files::site;

// To read a row, add the Berlin offset first. On 4 January 11:29Z is 12:29, inside 07:00-12:30;
// 11:30Z is 12:30 and refused, as a range leaves out its end; 12:00Z is 13:00 and opens the second
// range. The night range belongs to the day it starts on: Saturday 05:59 is still Friday's shift,
// while Friday 04:00 would be Thursday's and is refused. MULTI lists guards before staff, so when
// both are closed the reason names schedule night, even at the server room, which '*' covers.
INSTANTIATE_TEST_SUITE_P(
    Access, Decisions,
    ::testing::Values(
        // Without access.toml: the granted list alone, byte for byte.
        DecisionCase{"MASTER", "door-1", "2027-01-04T03:00Z", M, true, "master card", ""},
        DecisionCase{"ANN", "door-1", "2027-01-04T08:00Z", M, false, "unknown card", ""},
        DecisionCase{"master", "door-1", "2027-01-04T08:00Z", M, false, "unknown card", ""},
        DecisionCase{"MASTER ", "door-1", "2027-01-04T08:00Z", M, false, "unknown card", ""},
        // Master cards: every door (configured or not), every time, holidays too.
        DecisionCase{"MASTER", "door-9", "2027-12-25T02:00Z", S, true, "master card", ""},
        DecisionCase{"NOBODY", "door-1", "2027-01-04T08:00Z", S, false, "unknown card", ""},
        DecisionCase{"ann", "door-1", "2027-01-04T08:00Z", S, false, "unknown card", ""},
        // Office hours on Monday 2027-01-04: both ends of a range, the lunch break.
        DecisionCase{"ANN", "door-1", "2027-01-04T06:00Z", S, true, "group staff", "Ann Smith"},
        DecisionCase{"ANN", "door-2", "2027-01-04T05:59Z", S, false, "outside schedule office",
                     "Ann Smith"},
        DecisionCase{"ANN", "door-1", "2027-01-04T11:29Z", S, true, "group staff", "Ann Smith"},
        DecisionCase{"ANN", "door-1", "2027-01-04T11:30Z", S, false, "outside schedule office",
                     "Ann Smith"},
        DecisionCase{"ANN", "door-1", "2027-01-04T12:00Z", S, true, "group staff", "Ann Smith"},
        DecisionCase{"ANN", "door-1", "2027-01-02T10:00Z", S, false, "outside schedule office",
                     "Ann Smith"},
        DecisionCase{"ANN", "door-7", "2027-01-04T08:00Z", S, false, "no group for this door",
                     "Ann Smith"},
        DecisionCase{"ANN", "server-room", "2027-01-03T02:00Z", S, true, "group it", "Ann Smith"},
        // Validity by the local date, both ends inclusive: local midnight is 23:00Z in winter
        // and 22:00Z in summer.
        DecisionCase{"ANN", "server-room", "2026-12-31T22:59Z", S, false, "not yet valid",
                     "Ann Smith"},
        DecisionCase{"ANN", "server-room", "2026-12-31T23:00Z", S, true, "group it", "Ann Smith"},
        DecisionCase{"ANN", "server-room", "2027-06-30T21:59Z", S, true, "group it", "Ann Smith"},
        DecisionCase{"ANN", "server-room", "2027-06-30T22:00Z", S, false, "expired", "Ann Smith"},
        DecisionCase{"C17", "door-1", "2027-01-29T06:00Z", S, true, "group staff", "Contractor 17"},
        DecisionCase{"C17", "door-1", "2027-02-01T06:00Z", S, false, "expired", "Contractor 17"},
        DecisionCase{"NEW", "door-1", "2027-01-29T06:00Z", S, false, "not yet valid", "New Hire"},
        DecisionCase{"NEW", "door-1", "2027-02-01T06:00Z", S, true, "group staff", "New Hire"},
        // Blocked before anything else is looked at.
        DecisionCase{"BOB", "door-1", "2027-01-04T08:00Z", S, false, "blocked", "Bob Jones"},
        // A range passing midnight opens on Friday and closes on Saturday morning; '*' is every
        // DCU, configured or not.
        DecisionCase{"GUARD", "door-7", "2027-01-08T20:59Z", S, false, "outside schedule night",
                     "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-01-08T21:00Z", S, true, "group guards", "Gail Guard"},
        DecisionCase{"GUARD", "door-99", "2027-01-08T23:30Z", S, true, "group guards",
                     "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-01-09T04:59Z", S, true, "group guards", "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-01-09T05:00Z", S, false, "outside schedule night",
                     "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-01-09T21:30Z", S, false, "outside schedule night",
                     "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-01-08T03:00Z", S, false, "outside schedule night",
                     "Gail Guard"},
        // 24:00 ends at midnight.
        DecisionCase{"WEEK", "door-1", "2027-01-03T22:59Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-01-03T23:00Z", S, false, "outside schedule late",
                     "Wes End"},
        // 2027-03-28: 02:00 CET is 03:00 CEST. '01:00-03:00' is open for the hour from 01:00 to
        // 02:00 that exists; '20:00-24:00' on summer time.
        DecisionCase{"WEEK", "door-1", "2027-03-27T23:59Z", S, false, "outside schedule late",
                     "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T00:00Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T00:59Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T01:00Z", S, false, "outside schedule late",
                     "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T17:59Z", S, false, "outside schedule late",
                     "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T18:00Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T21:59Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-03-28T22:00Z", S, false, "outside schedule late",
                     "Wes End"},
        // 2027-10-31: 03:00 CEST is 02:00 CET; the hour from 02:00 comes twice and both are in
        // '01:00-03:00'.
        DecisionCase{"WEEK", "door-1", "2027-10-30T22:59Z", S, false, "outside schedule late",
                     "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-10-30T23:00Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-10-31T00:30Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-10-31T01:30Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-10-31T01:59Z", S, true, "group weekend", "Wes End"},
        DecisionCase{"WEEK", "door-1", "2027-10-31T02:00Z", S, false, "outside schedule late",
                     "Wes End"},
        // Holidays close every schedule but 'always', by the local date; a schedule that would
        // be closed anyway says so.
        DecisionCase{"SAM", "door-1", "2027-12-24T08:00Z", S, false, "holiday", "Sam Staff"},
        DecisionCase{"SAM", "door-1", "2027-12-24T05:00Z", S, false, "outside schedule office",
                     "Sam Staff"},
        DecisionCase{"SAM", "server-room", "2027-12-24T08:00Z", S, true, "group it", "Sam Staff"},
        DecisionCase{"SAM", "door-1", "2027-12-23T08:00Z", S, true, "group staff", "Sam Staff"},
        DecisionCase{"SAM", "door-1", "2027-12-27T08:00Z", S, true, "group staff", "Sam Staff"},
        DecisionCase{"GUARD", "door-7", "2027-12-24T21:30Z", S, false, "holiday", "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-12-25T02:00Z", S, false, "holiday", "Gail Guard"},
        DecisionCase{"GUARD", "door-7", "2027-12-23T21:30Z", S, false, "outside schedule night",
                     "Gail Guard"},
        // Several groups at one door: the first that grants, else the first that lists it.
        DecisionCase{"MULTI", "door-1", "2027-01-04T08:00Z", S, true, "group staff",
                     "Multi, Groups"},
        DecisionCase{"MULTI", "door-1", "2027-01-08T22:00Z", S, true, "group guards",
                     "Multi, Groups"},
        DecisionCase{"MULTI", "door-1", "2027-01-10T11:00Z", S, false, "outside schedule night",
                     "Multi, Groups"},
        DecisionCase{"MULTI", "server-room", "2027-01-10T11:00Z", S, false,
                     "outside schedule night", "Multi, Groups"}));

// Sets no time zone, unlike the rows above: it starts from a date and minutes, so the result has
// to be the same in whatever zone the tests run.
TEST(LocalTime, AnOperatorsTimeIsTakenAsTheWallClockShowsIt) {
    using namespace std::chrono;
    // 02:30 does not exist in Berlin on 2027-03-28; asked for, it is evaluated as written.
    const LocalTime at = local_time_at(2027y / March / 28, 2 * 60 + 30);
    EXPECT_EQ(at.weekday, Sunday);
    // Minutes are counted from local midnight: 2 * 60 + 30 = 150, not moved on to 03:30 for the
    // hour the clocks skip.
    EXPECT_EQ(at.minute, 150);
    const Decision decision = decide(policy_of(Files::site), "WEEK", "door-1", at);
    // '01:00-03:00' covers minutes 60 up to 180, so 150 lies inside. On the same Sunday the row
    // for 01:00Z is refused, because the clock then already shows 03:00, minute 180.
    EXPECT_TRUE(decision.granted);
}

}  // namespace
}  // namespace ostiar
