/*
 * Checks how an access policy is parsed from the text of access.toml and cards.csv, and how it is
 * loaded from a directory. Table-driven cases hand broken text to parse_policy and compare the
 * file, line and reason of the PolicyProblem that comes back; another test takes a policy that
 * loads with a warning and puts it through decide. The directory tests write real files into a
 * temporary directory and go through load_policy. Both entry points give either a LoadedPolicy or
 * a PolicyProblem, so a test asserts which one it holds before it unpacks it.
 */
#include "access/load_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "access/decision.hpp"
#include "access_fixture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::access;
using namespace ostiar::access_test;

// An unset cards_csv stands for an absent cards.csv, which is not the same input as an empty one.
// In expected, the file and line must match exactly, while the reason may be a mere part of the
// real text.
struct BadCase {
    std::string access_toml;
    std::optional<std::string> cards_csv;
    PolicyProblem expected;
};

// GoogleTest prints the parameter of a failing case through this operator, so the report shows the
// expected problem instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const BadCase& c) {
    return out << describe(c.expected);
}

const std::string header = "card_uid,holder,groups,valid_from,valid_until,state\n";
// A valid access.toml for the cards.csv cases, so that a refusal can only come from the cards. It
// defines 'staff' alone, which is why the row naming 'stafff' fails.
const std::string one_group = "[groups.staff]\ndoors = ['door-1']\nschedule = 'always'\n";

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, IsRefusedWithFileLineAndReason) {
    const BadCase& c = GetParam();
    // The pointer refers into the test parameter, which outlives the call. An empty string still
    // gives a non-null pointer: the last case relies on this to get a complaint about the header
    // instead of a policy without cards.
    const auto loaded =
        parse_policy(c.access_toml, c.cards_csv ? &*c.cards_csv : nullptr, site_masters, site_dcus);
    // Must be fatal: std::get on the other alternative would throw and hide the real outcome.
    ASSERT_TRUE(std::holds_alternative<PolicyProblem>(loaded));
    const auto& problem = std::get<PolicyProblem>(loaded);
    EXPECT_EQ(problem.file, c.expected.file);
    EXPECT_EQ(problem.line, c.expected.line);
    EXPECT_NE(problem.reason.find(c.expected.reason), std::string::npos) << problem.reason;
}

PolicyProblem access_fault(int line, std::string reason) {
    return {"access.toml", line, std::move(reason)};
}
PolicyProblem cards_fault(int line, std::string reason) {
    return {"cards.csv", line, std::move(reason)};
}

// Several cases sit right at a limit. '07:00-07:00' has no length, '24:00-06:00' uses 24:00 as a
// start, '7:00-12:00' lacks a digit, and 2027 is no leap year, so its 29 February does not exist.
// A case with two faults would leave open which one is reported, so new cases should hold a single
// fault.
INSTANTIATE_TEST_SUITE_P(
    Access, BadInput,
    ::testing::Values(
        // access.toml
        BadCase{"[groups.a]\ndoors = ['door-1']\nschedule = 'offfice'\n",
                {},
                access_fault(3, "schedule 'offfice' is not defined")},
        BadCase{"[schedules.s]\ndays = ['mon', 'monday']\nhours = []\n",
                {},
                access_fault(2, "'monday' is not a day")},
        BadCase{"[schedules.s]\ndays = ['mon']\nhours = [\n  '07:00-12:00',\n  '25:00-26:00']\n",
                {},
                access_fault(5, "'25:00-26:00' is not a time range")},
        BadCase{"[schedules.s]\ndays = ['mon']\nhours = ['07:00-07:00']\n",
                {},
                access_fault(3, "'07:00-07:00' is not a time range")},
        BadCase{"[schedules.s]\ndays = ['mon']\nhours = ['24:00-06:00']\n",
                {},
                access_fault(3, "'24:00-06:00' is not a time range")},
        BadCase{"[schedules.s]\ndays = ['mon']\nhours = ['7:00-12:00']\n",
                {},
                access_fault(3, "'7:00-12:00' is not a time range")},
        BadCase{
            "[schedules.s]\ndays = ['mon']\n", {}, access_fault(1, "schedules.s has no 'hours'")},
        BadCase{"[schedules.always]\ndays = []\nhours = []\n",
                {},
                access_fault(1, "'always' is built in")},
        BadCase{"\n[holidays]\ndates = ['2027-12-25', '2027-02-29']\n",
                {},
                access_fault(3, "'2027-02-29' is not a date")},
        BadCase{"[groups.a]\ndoors = ['door-1']\nschedul = 'always'\n",
                {},
                access_fault(3, "unknown key 'schedul' in groups.a")},
        BadCase{
            "[groups.a]\ndoors = ['door-1']\n", {}, access_fault(1, "groups.a has no 'schedule'")},
        BadCase{"[groups.\"a b\"]\ndoors = ['door-1']\nschedule = 'always'\n",
                {},
                access_fault(1, "group name 'a b' is empty or holds a space")},
        BadCase{"[groups.a]\ndoors = 'door-1'\nschedule = 'always'\n",
                {},
                access_fault(2, "groups.a.doors must be an array of strings")},
        BadCase{"[groups.a]\ndoors = ['']\nschedule = 'always'\n",
                {},
                access_fault(2, "a door id is empty")},
        BadCase{"[groups]\na = 1\n", {}, access_fault(2, "groups.a must be a table")},
        BadCase{"[cards]\n", {}, access_fault(1, "unknown key 'cards'")},
        BadCase{"[groups.a]\ndoors = ['door-1'\n", {}, access_fault(2, "TOML parse error")},
        BadCase{"# \xFF\n", {}, access_fault(0, "not valid UTF-8")},
        // cards.csv
        BadCase{one_group, header + "A,Ann,staff,,,active\nB,Bob,stafff,,,active\n",
                cards_fault(3, "unknown group 'stafff'")},
        BadCase{one_group, header + "A,Ann,staff,,,active\nA,Bob,staff,,,active\n",
                cards_fault(3, "card 'A' is already on line 2")},
        BadCase{one_group, header + "A,Ann,staff,,2027-02-30,active\n",
                cards_fault(2, "valid_until '2027-02-30' is not a date")},
        BadCase{one_group, header + "A,Ann,staff,27-01-01,,active\n",
                cards_fault(2, "valid_from '27-01-01' is not a date")},
        BadCase{one_group, header + "A,Ann,staff,2027-03-01,2027-02-01,active\n",
                cards_fault(2, "valid_until is before valid_from")},
        BadCase{one_group, header + "A,Ann,staff,,active\n",
                cards_fault(2, "5 fields, expected 6")},
        BadCase{one_group, header + "A,Ann,staff,,,active,x\n",
                cards_fault(2, "7 fields, expected 6")},
        BadCase{one_group, header + "A,Ann,staff,,,Active\n",
                cards_fault(2, "state 'Active' is neither 'active' nor 'blocked'")},
        BadCase{one_group, header + ",Ann,staff,,,active\n", cards_fault(2, "card_uid is empty")},
        BadCase{one_group, header + "A,\"Ann\nSmith,staff,,,active\n",
                cards_fault(2, "a quoted field is not closed")},
        BadCase{one_group, header + "A,Ann \xC3,staff,,,active\n",
                cards_fault(2, "not valid UTF-8")},
        BadCase{one_group, "card_uid,holder,groups,valid_from,valid_until\nA,Ann,staff,,\n",
                cards_fault(1, "the header must be exactly")},
        BadCase{one_group, "Card_uid,holder,groups,valid_from,valid_until,state\n",
                cards_fault(1, "the header must be exactly")},
        BadCase{one_group, "", cards_fault(1, "the header 'card_uid,holder")}));

// A door missing from the configured DCUs must not stop the policy from loading, and the group
// must go on covering it: the warning informs and changes no decision.
TEST(AccessPolicy, ADoorThatIsNoConfiguredDcuIsAWarningAndStillMatches) {
    const std::string access = "[groups.a]\ndoors = ['door-1', 'door-new']\nschedule = 'always'\n";
    const std::string cards = header + "A,Ann,a,,,active\n";
    auto loaded = parse_policy(access, &cards, site_masters, site_dcus);
    ASSERT_TRUE(std::holds_alternative<LoadedPolicy>(loaded));
    const LoadedPolicy& policy = std::get<LoadedPolicy>(loaded);
    ASSERT_EQ(policy.warnings.size(), 1u);
    EXPECT_EQ(policy.warnings[0],
              (PolicyProblem{"access.toml", 2, "groups.a: door 'door-new' is not in dcu_list"}));
    // The second argument counts minutes from midnight, as the 720 called noon further down shows,
    // so 600 is 10:00. The moment has no influence here, because the group's schedule is 'always'.
    const auto any_time =
        local_time_at(std::chrono::year_month_day{std::chrono::year(2027), std::chrono::month(1),
                                                  std::chrono::day(4)},
                      600);
    EXPECT_TRUE(decide(*policy.policy, "A", "door-new", any_time).granted);
    // Card A is known and active, but its one group lists only door-1 and door-new. The refusal
    // must therefore blame the door and not the card.
    EXPECT_EQ(reason_text(decide(*policy.policy, "A", "door-2", any_time)),
              "no group for this door");
}

// Gives a test a directory of its own. The process id and the test's name are both in the path, so
// test programs running side by side do not overwrite each other's files.
class PolicyDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ostiar-access-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind if it died
        // before TearDown. A path that does not exist is no error for remove_all.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        // Binary mode keeps the bytes and line ends as given. The stream is a temporary, closed at
        // the end of this statement, so the file is complete before load() reads it.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::variant<LoadedPolicy, PolicyProblem> load() {
        return load_policy(dir_, site_masters, site_dcus);
    }
    std::filesystem::path dir_;
};

TEST_F(PolicyDirectory, WithoutAccessTomlCardsCsvIsNotReadAndTheMasterListDecides) {
    // This text would be refused for its header if it were read, so a successful load shows that
    // cards.csv was left alone.
    write("cards.csv", "not a cards file");
    auto loaded = load();
    ASSERT_TRUE(std::holds_alternative<LoadedPolicy>(loaded));
    const AccessPolicy& policy = *std::get<LoadedPolicy>(loaded).policy;
    EXPECT_FALSE(policy.has_access_file);
    const LocalTime noon =
        local_time_at(std::chrono::year_month_day{std::chrono::year(2027), std::chrono::month(1),
                                                  std::chrono::day(4)},
                      720);
    // The whole Decision is compared, so its last two fields must be empty as well.
    EXPECT_EQ(decide(policy, "MASTER", "door-1", noon),
              (Decision{true, Reason::master_card, {}, {}}));
    EXPECT_EQ(decide(policy, "ANN", "door-1", noon),
              (Decision{false, Reason::unknown_card, {}, {}}));
}

TEST_F(PolicyDirectory, ReadsBothFilesAndAMissingCardsCsvIsNoCards) {
    write("access.toml", site_access_toml);
    auto loaded = load();
    ASSERT_TRUE(std::holds_alternative<LoadedPolicy>(loaded)) << describe(std::get<1>(loaded));
    EXPECT_TRUE(std::get<LoadedPolicy>(loaded).policy->cards.empty());
    write("cards.csv", site_cards_csv);
    // Assigning replaces the first result, so the reference to the policy is taken only after this
    // line; one taken earlier could dangle.
    loaded = load();
    ASSERT_TRUE(std::holds_alternative<LoadedPolicy>(loaded)) << describe(std::get<1>(loaded));
    const AccessPolicy& policy = *std::get<LoadedPolicy>(loaded).policy;
    EXPECT_EQ(policy.cards.size(), 8u);
    EXPECT_EQ(policy.groups.size(), 4u);
    EXPECT_EQ(policy.groups[0].name, "staff");  // the file's order, not the alphabet's
}

TEST_F(PolicyDirectory, AFileThatCannotBeReadIsNamed) {
    write("access.toml", site_access_toml);
    // A directory in the file's place makes reading fail for any user, whereas removed read
    // permission would not stop a test run as root.
    std::filesystem::create_directory(dir_ / "cards.csv");
    auto loaded = load();
    ASSERT_TRUE(std::holds_alternative<PolicyProblem>(loaded));
    EXPECT_EQ(describe(std::get<PolicyProblem>(loaded)),
              "cards.csv: could not read it: it is a directory, not a regular file");
}

}  // namespace
}  // namespace ostiar
