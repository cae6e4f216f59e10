/*
 * Feeds failure times to the limiter for mail failure lines and checks which lines may be written
 * and how many left-out ones they report. The MailFailureLines object carries its state from call
 * to call, so the order of the times matters.
 */
#include "supervision/mail_failure_lines.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

const core::MonotonicTime zero{std::chrono::hours(3)};

struct Admitted {
    bool write;
    std::uint64_t left_out;
    bool operator==(const Admitted&) const = default;
};

std::vector<Admitted> failures_at(MailFailureLines& lines,
                                  const std::vector<std::chrono::milliseconds>& times) {
    std::vector<Admitted> result;
    for (const auto time : times) {
        const FailureLineVerdict verdict = admit_failure_line(lines, zero + time);
        result.push_back({verdict.write, verdict.left_out});
    }
    return result;
}

TEST(MailFailureLines, WritesTheFirstOfEachWindowAndCountsTheRestIntoTheNextLine) {
    MailFailureLines lines;
    std::vector<std::chrono::milliseconds> times(failure_lines_per_window, 0ms);
    // 59'999 ms still belongs to the window opened at 0, while 60 s opens the next. The first line
    // there reports the 2 refused at 1 s and 59'999 ms; the second has nothing left to report.
    times.insert(times.end(), {1s, 59'999ms, 60s, 60s});
    std::vector<Admitted> expected(failure_lines_per_window, {true, 0});
    expected.insert(expected.end(), {{false, 0}, {false, 0}, {true, 2}, {true, 0}});
    EXPECT_EQ(failures_at(lines, times), expected);
}

TEST(MailFailureLines, AMailThatGoesThroughTellsWhatWasLeftOutOnce) {
    MailFailureLines lines;
    // Four more than the limit at one instant, so exactly 4 are left out.
    failures_at(lines, std::vector<std::chrono::milliseconds>(failure_lines_per_window + 4, 0ms));
    EXPECT_EQ(take_left_out(lines), 4u);
    EXPECT_EQ(take_left_out(lines), 0u);
    // Told once: the next line written does not count them again.
    EXPECT_EQ(failures_at(lines, {61s}), (std::vector<Admitted>{{true, 0}}));
}

}  // namespace
}  // namespace ostiar
