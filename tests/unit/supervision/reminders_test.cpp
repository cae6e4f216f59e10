/*
 * Checks which down DCUs are due a reminder at a given moment, and when the earliest reminder
 * falls. Times are written as seconds after one fixed base, so inputs and expected results compare
 * as plain offsets. The table drives due_reminders, and a separate test covers first_reminder.
 */
#include "supervision/reminders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

const core::MonotonicTime reminder_zero{std::chrono::hours(7)};

core::MonotonicTime at_second(std::int64_t second) {
    return reminder_zero + std::chrono::seconds(second);
}

struct ReminderCase {
    std::string name;
    std::vector<DownDcu> downs;
    std::int64_t hours;
    std::int64_t now;
    std::vector<std::size_t> due;
};

// The third value of a DownDcu counts reminders already sent, so the next is due at its down time
// plus (count + 1) periods. With one sent at 1 h, a DCU down at 0 is due at 7200; at 6000 the
// slack reaches only 6900, so it waits.
const std::vector<ReminderCase> reminder_cases{
    {"NoneBeforeTheFirstIsDue", {{1, at_second(0), 0}, {2, at_second(100), 0}}, 1, 3599, {}},
    {"OneDueTakesThoseDueSoonAfterIt",
     {{1, at_second(0), 0}, {2, at_second(600), 0}, {3, at_second(2000), 0}},
     1,
     3600,
     {1, 2}},
    {"TheSlackEndsAtFifteenMinutes",
     {{1, at_second(0), 0}, {2, at_second(900), 0}, {3, at_second(901), 0}},
     1,
     3600,
     {1, 2}},
    {"AReminderAlreadySentWaitsForTheNextPeriod",
     {{1, at_second(0), 1}, {2, at_second(2400), 0}},
     1,
     6000,
     {2}},
    {"TheSecondComesTwoPeriodsAfterTheDown", {{4, at_second(0), 1}}, 2, 14400, {4}},
    {"NothingDownNothingDue", {}, 1, 100000, {}},
};

class DueReminders : public ::testing::TestWithParam<ReminderCase> {};

TEST_P(DueReminders, AreThoseOfTheCase) {
    const ReminderCase& c = GetParam();
    EXPECT_EQ(due_reminders(c.downs, std::chrono::hours(c.hours), at_second(c.now)), c.due);
}

INSTANTIATE_TEST_SUITE_P(Table, DueReminders, ::testing::ValuesIn(reminder_cases),
                         [](const auto& test) { return test.param.name; });

TEST(DueReminders, TheFirstIsTheEarliestOfAll) {
    // Due at 500 + 2 × 3600 = 7700 and 4000 + 3600 = 7600: the DCU that went down later comes
    // first.
    const std::vector<DownDcu> downs{{1, at_second(500), 1}, {2, at_second(4000), 0}};
    EXPECT_EQ(first_reminder(downs, 1h), at_second(7600));
    EXPECT_EQ(first_reminder({}, 1h), std::nullopt);
}

}  // namespace
}  // namespace ostiar
