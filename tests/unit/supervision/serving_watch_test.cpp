/*
 * Feeds scripted answers about a host address through a ServingWatch and compares its state after
 * the start, the changes it reports and the lines it logs with a table of cases. start_watch takes
 * the first answer from a queue and each poll_watch takes the next, until the queue is empty. The
 * callback and the log capture record whatever the watch emits, so a case proves silence as well
 * as a transition.
 */
#include "supervision/serving_watch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;

struct WatchCase {
    std::string name;
    // What the check answers: the first at the start, then one per poll.
    std::vector<std::optional<bool>> answers;
    // The state right after start_watch, before any poll. It is not repeated in `changes`, even
    // when the host starts on standby.
    bool serving_at_start;
    std::vector<bool> changes;
    std::vector<testing::LogLine> lines;
};

// These strings must stay above watch_cases: globals of one source file are initialised in order
// of definition, and the table copies them.
const std::string standby_line =
    "Standing by: 10.0.0.10 is not an address of this host; DCU changes are logged, not mailed";
const std::string takeover_line = "Taking over: 10.0.0.10 is an address of this host now";
const std::string lost_line =
    "Standing by: 10.0.0.10 is no longer an address of this host; DCU changes are logged, not "
    "mailed";

testing::LogLine warning(std::string text) {
    return {spdlog::level::warn, std::move(text)};
}

const std::vector<WatchCase> watch_cases{
    {"ASingleHostServesAndSaysNothing", {true, true, true}, true, {}, {}},
    {"AnUnreadableAnswerAtTheStartCountsAsServing", {std::nullopt, true}, true, {}, {}},
    {"AStandbyWaitsSilentlyAfterItsFirstLine",
     {false, false, false},
     false,
     {},
     {testing::info(standby_line)}},
    {"ATakeoverIsToldOnce",
     {false, false, true, true},
     false,
     {true},
     {testing::info(standby_line), warning(takeover_line)}},
    {"LosingTheAddressAndGettingItBack",
     {true, false, false, true},
     true,
     {false, true},
     {warning(lost_line), warning(takeover_line)}},
    {"AnUnreadableAnswerKeepsTheLastState",
     {false, std::nullopt, std::nullopt, false},
     false,
     {},
     {testing::info(standby_line)}},
};

class ServingWatchTable : public ::testing::TestWithParam<WatchCase> {};

// In ATakeoverIsToldOnce the start takes false and logs the standby line, the first poll takes
// false and adds nothing, the second takes true and gives one change and one warning, and the last
// true adds nothing.
TEST_P(ServingWatchTable, ToldChangesAndLines) {
    const WatchCase& c = GetParam();
    testing::LogCapture log;
    std::deque<std::optional<bool>> answers(c.answers.begin(), c.answers.end());
    std::vector<bool> changes;
    ServingWatch watch{.address = "10.0.0.10",
                       .check =
                           [&] {
                               // front() needs a non-empty queue, which is why the test polls only
                               // while answers remain.
                               const std::optional<bool> answer = answers.front();
                               answers.pop_front();
                               return answer;
                           },
                       .changed = [&](bool serving) { changes.push_back(serving); }};
    start_watch(watch);
    EXPECT_EQ(watch.serving, c.serving_at_start);
    // The loop ends only because each poll runs the check, which removes an answer.
    while (!answers.empty()) {
        poll_watch(watch);
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(log.take(), c.lines);
}

// The case name becomes part of the test's name, so it must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(Table, ServingWatchTable, ::testing::ValuesIn(watch_cases),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ostiar
