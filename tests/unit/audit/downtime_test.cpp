#include "audit/downtime.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/trail_fixture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::at;

// Times in minutes after at(); the period is [60, 180).
Row down(int minute, std::string dcu = "door-1", bool serving = true) {
    return DcuStateChange{at(minutes(minute)), std::move(dcu), audit::DcuChange::down, serving};
}
Row up(int minute, std::string dcu = "door-1", bool serving = true) {
    return DcuStateChange{at(minutes(minute)), std::move(dcu), audit::DcuChange::up, serving};
}
Row flapping(int minute) {
    return DcuStateChange{at(minutes(minute)), "door-1", audit::DcuChange::flapping_begins, true};
}
Row life(int minute, LifecycleAction action, bool applied = true) {
    return Lifecycle{.time = at(minutes(minute)), .action = action, .applied = applied};
}

struct DowntimeCase {
    std::string name;
    std::vector<Row> rows;
    std::vector<DcuDowntime> expected;  // minutes as milliseconds
};

void PrintTo(const DowntimeCase& c, std::ostream* out) {
    *out << c.name;
}

DcuDowntime line(std::string dcu, int down_minutes, std::size_t outages) {
    return {std::move(dcu), minutes(down_minutes), outages};
}

class Downtime : public ::testing::TestWithParam<DowntimeCase> {};

TEST_P(Downtime, CountsOnlyDownTimeWhileServingWithinThePeriod) {
    std::vector<RowFields> rows;
    for (const Row& row : GetParam().rows) {
        rows.push_back(to_fields(row));
    }
    EXPECT_EQ(downtime(rows, at(60min), at(180min)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Downtime,
    ::testing::Values(
        DowntimeCase{"no state changes", {}, {}},
        DowntimeCase{"down and up inside", {down(70), up(100)}, {line("door-1", 30, 1)}},
        DowntimeCase{
            "down before the period, up inside", {down(10), up(90)}, {line("door-1", 30, 1)}},
        DowntimeCase{"down inside, still down at the end", {down(170)}, {line("door-1", 10, 1)}},
        DowntimeCase{"down and up before the period", {down(10), up(20)}, {}},
        DowntimeCase{"two outages, flapping changes nothing",
                     {down(60), flapping(61), up(70), down(80), down(85), up(90)},
                     {line("door-1", 20, 2)}},
        DowntimeCase{
            "longest first",
            {down(70, "door-a"), down(100, "door-b"), up(110, "door-a"), up(120, "door-b")},
            {line("door-a", 40, 1), line("door-b", 20, 1)}},
        DowntimeCase{"a standby host's Down is no outage",
                     {life(0, LifecycleAction::standing_by), down(70, "door-1", false),
                      up(100, "door-1", false)},
                     {}},
        DowntimeCase{"taking over while a DCU is down counts from the takeover",
                     {life(0, LifecycleAction::standing_by), down(70, "door-1", false),
                      life(100, LifecycleAction::serving), up(130)},
                     {line("door-1", 30, 1)}},
        DowntimeCase{"handing over pauses the count",
                     {down(70), life(80, LifecycleAction::standing_by),
                      life(120, LifecycleAction::serving), up(130)},
                     {line("door-1", 20, 2)}},
        DowntimeCase{"a stop ends the count, a start forgets the state",
                     {down(70), life(80, LifecycleAction::stop), life(90, LifecycleAction::start),
                      life(150, LifecycleAction::reload)},
                     {line("door-1", 10, 1)}},
        DowntimeCase{"a refused start means not running",
                     {down(70), life(80, LifecycleAction::start, false), up(150)},
                     {line("door-1", 10, 1)}}));

}  // namespace
}  // namespace ostiar
