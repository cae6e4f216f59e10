/*
 * Checks the text form of the saved state in both directions. Round trips show that encoding and
 * then decoding gives back an equal state, and one test pins the line layout that an equal round
 * trip would not notice. The refusal table feeds decode_state damaged or foreign texts and
 * compares the exact message. Most of those texts come from one good DCU record with a single
 * piece replaced, so the message can be traced to that piece.
 */
#include "supervision/saved_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

// 2027-01-02 10:02:00 UTC.
const core::UtcTime saved_epoch{std::chrono::seconds(1'798'884'120)};

// The heartbeat lies three minutes before the change, so the two times cannot be swapped unnoticed
// in a round trip.
SavedDcu down_since_saved_epoch() {
    SavedDcu dcu;
    dcu.id = "door-17";
    dcu.state = dcu::OnlineStatus::Down;
    dcu.last_heartbeat = saved_epoch - 3min;
    dcu.last_change = dcu::ChangeKind::Down;
    dcu.last_change_at = saved_epoch;
    return dcu;
}

struct SavedStateRoundTripCase {
    std::string name;
    SavedState state;
};

class StateRoundTrip : public ::testing::TestWithParam<SavedStateRoundTripCase> {};

TEST_P(StateRoundTrip, DecodesToWhatWasEncoded) {
    const SavedState& state = GetParam().state;
    // The state's own host is passed because decode_state refuses a file written on another host.
    const auto decoded = decode_state(encode_state(state), state.host);
    // This must stop the test: std::get on the next check would throw if decoding had returned a
    // StateProblem. The message is read only on failure, when the variant does hold one.
    ASSERT_TRUE(std::holds_alternative<SavedState>(decoded))
        << std::get<StateProblem>(decoded).message;
    EXPECT_EQ(std::get<SavedState>(decoded), state);
}

// Sets values that differ from one DCU to the next, with times in whole seconds, milliseconds,
// microseconds and nanoseconds, to show that no precision is lost. The third DCU sets nothing but
// its id, which covers the empty optionals. A field added to SavedDcu needs a value here, or its
// round trip goes untested.
SavedState saved_every_field_set() {
    SavedDcu flapping;
    flapping.id = "door-3";
    flapping.state = dcu::OnlineStatus::Up;
    flapping.last_heartbeat = saved_epoch + 123456789ns;  // a fraction in nine digits
    flapping.told = false;
    flapping.maintenance_until = saved_epoch + 8h;
    flapping.last_change = dcu::ChangeKind::Up;
    flapping.last_change_at = saved_epoch + 1500ms;
    flapping.flapping = true;
    flapping.recent_changes = {saved_epoch - 2min, saved_epoch - 1min + 250us, saved_epoch};
    SavedDcu never_heard;
    never_heard.id = "gate \"north\"\n\\ \xc3\xa9";  // what JSON must escape, and UTF-8
    return SavedState{.host = "gate-a", .dcus = {down_since_saved_epoch(), flapping, never_heard}};
}

INSTANTIATE_TEST_SUITE_P(
    SavedState, StateRoundTrip,
    ::testing::Values(SavedStateRoundTripCase{"NoDcus", SavedState{.host = "gate-a", .dcus = {}}},
                      SavedStateRoundTripCase{
                          "OneDown",
                          SavedState{.host = "gate-a", .dcus = {down_since_saved_epoch()}}},
                      SavedStateRoundTripCase{"EveryField", saved_every_field_set()}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(SavedStateText, HoldsOneDcuPerLineAfterItsHead) {
    const std::string text = encode_state(saved_every_field_set());
    EXPECT_EQ(text.substr(0, text.find('\n')),
              R"({"format":"ostiar-state","version":1,"host":"gate-a","dcus":[)");
    // The id of the third DCU contains a line feed. It must be written as an escape, otherwise the
    // count would be 6 and the record would spread over two lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // saved_head, three DCUs, close
    EXPECT_NE(text.find(R"("last_change":{"kind":"DOWN","at":"2027-01-02T10:02:00Z"})"),
              std::string::npos);
}

struct SavedStateProblemCase {
    std::string name;
    std::string text;
    std::string message;
};

class StateProblems : public ::testing::TestWithParam<SavedStateProblemCase> {};

TEST_P(StateProblems, RefuseTheWholeFile) {
    const auto decoded = decode_state(GetParam().text, "gate-a");
    ASSERT_TRUE(std::holds_alternative<StateProblem>(decoded)) << GetParam().text;
    EXPECT_EQ(std::get<StateProblem>(decoded).message, GetParam().message);
}

// Ends inside the open dcus array, so a text built on it needs "]}" after its records to be whole
// JSON.
const std::string saved_head = R"({"format":"ostiar-state","version":1,"host":"gate-a","dcus":[)";
const std::string saved_good_dcu =
    R"({"id":"door-1","state":"Down","last_heartbeat":"2027-01-02T10:02:00Z","told":true,)"
    R"("maintenance_until":null,"last_change":null,"flapping":false,"recent_changes":[]})";

// Replaces the first occurrence of from in the good record and closes the document. A from that
// does not occur is reported with its text, and then replace throws std::out_of_range, so a row
// with a mistyped piece cannot pass. Replacing with an empty text removes a member, which must
// include its comma, as ToldMissing does.
std::string saved_with_dcu(const std::string& from, const std::string& to) {
    std::string dcu = saved_good_dcu;
    const auto at = dcu.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    dcu.replace(at, from.size(), to);
    return saved_head + dcu + "]}";
}

// The first three texts fail as JSON; the others parse and are refused for their content. The
// short texts also fix the order of the checks: NewerVersion has neither host nor dcus, yet the
// message is about the version. Garbage splits its literal because E is a hex digit and would
// otherwise be taken into the \x7f escape. 2027-02-30 has the right shape but is no calendar day,
// and a fraction of two digits is refused although the time itself is clear.
INSTANTIATE_TEST_SUITE_P(
    SavedState, StateProblems,
    ::testing::Values(
        SavedStateProblemCase{"Empty", "", "not a whole JSON document (incomplete JSON)"},
        SavedStateProblemCase{"CutShort", saved_head + saved_good_dcu.substr(0, 40),
                              "not a whole JSON document (incomplete JSON)"},
        SavedStateProblemCase{"Garbage",
                              "\x7f"
                              "ELF\x02\x01",
                              "not a whole JSON document (syntax error)"},
        SavedStateProblemCase{"NotAnObject", "[1, 2]", "not a JSON object"},
        SavedStateProblemCase{"OtherFormat", R"({"format":"other","version":1})",
                              "not an ostiar-state file"},
        SavedStateProblemCase{"NoFormat", R"({"version":1})", "not an ostiar-state file"},
        SavedStateProblemCase{"NewerVersion", R"({"format":"ostiar-state","version":2})",
                              "a format version other than 1, the one read here"},
        SavedStateProblemCase{"OtherHost",
                              R"({"format":"ostiar-state","version":1,"host":"gate-b","dcus":[]})",
                              "written on host gate-b, not on this one (gate-a)"},
        SavedStateProblemCase{"NoList", R"({"format":"ostiar-state","version":1,"host":"gate-a"})",
                              "dcus is missing"},
        SavedStateProblemCase{"UnknownState", saved_with_dcu(R"("Down")", R"("Sleeping")"),
                              "dcus[0].state is not Up, Down or NotSeen"},
        SavedStateProblemCase{"LocalTime", saved_with_dcu("10:02:00Z", "10:02:00"),
                              "dcus[0].last_heartbeat is not a UTC time"},
        SavedStateProblemCase{"NoSuchDay", saved_with_dcu("2027-01-02", "2027-02-30"),
                              "dcus[0].last_heartbeat is not a UTC time"},
        SavedStateProblemCase{"FractionOfTwo", saved_with_dcu("10:02:00Z", "10:02:00.12Z"),
                              "dcus[0].last_heartbeat is not a UTC time"},
        SavedStateProblemCase{"ToldMissing", saved_with_dcu(R"("told":true,)", ""),
                              "dcus[0].told is missing"},
        SavedStateProblemCase{"ToldAsText", saved_with_dcu(R"("told":true)", R"("told":"yes")"),
                              "dcus[0].told is not true or false"},
        SavedStateProblemCase{
            "ChangeKind",
            saved_with_dcu(R"("last_change":null)",
                           R"("last_change":{"kind":"SIDEWAYS","at":"2027-01-02T10:02:00Z"})"),
            "dcus[0].last_change.kind is not UP or DOWN"},
        SavedStateProblemCase{"RecentNotTimes",
                              saved_with_dcu(R"("recent_changes":[])", R"("recent_changes":[5])"),
                              "dcus[0].recent_changes[0] is not a UTC time"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ostiar
