/*
 * Checks how one scan judges the silences of the DCUs that are up: report each alone, report them
 * together, or wait for a later scan. Every table row goes through judge_silence with the same
 * timeout. A second test pins the wording of the joint event.
 */
#include "supervision/silence_together.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

struct SilenceRuleCase {
    std::string_view name;
    // With a timeout of 10 s, {10s, 11s} waits: one silence is past the timeout and the other past
    // half of it. At exactly 5 s the other still counts as heard, so the verdict is each.
    std::vector<std::chrono::nanoseconds> up_silences;
    bool serving_shared;
    SilenceVerdict expected;
};

// Timeout 10 s throughout.
const SilenceRuleCase silence_rule_cases[] = {
    {"all past the timeout", {11s, 12s, 30s}, true, SilenceVerdict::together},
    {"two are enough", {11s, 11s}, true, SilenceVerdict::together},
    {"one DCU alone is a dead door", {11s}, true, SilenceVerdict::each},
    {"no DCU up", {}, true, SilenceVerdict::each},
    {"exactly the timeout is not past it", {10s, 11s}, true, SilenceVerdict::wait},
    {"one still heard", {11s, 12s, 1s}, true, SilenceVerdict::each},
    {"the others silent for half the timeout are not yet silent",
     {11s, 5s},
     true,
     SilenceVerdict::each},
    {"the others silent for more than half of it: wait",
     {11s, 5s + 1ns},
     true,
     SilenceVerdict::wait},
    {"all silent, none past the timeout", {9s, 8s}, true, SilenceVerdict::each},
    {"a single host tells each", {11s, 12s, 30s}, false, SilenceVerdict::each},
    {"a single host does not wait", {11s, 9s}, false, SilenceVerdict::each},
};

TEST(SilenceTogether, TheRuleForOneScan) {
    for (const SilenceRuleCase& rule_case : silence_rule_cases) {
        // EXPECT lets the loop go on after a mismatch, and the row's name tells which one failed.
        EXPECT_EQ(judge_silence(rule_case.up_silences, 10s, rule_case.serving_shared),
                  rule_case.expected)
            << rule_case.name;
    }
}

TEST(SilenceTogether, TheEventNamesTheHostTheCountAndTheLikelyCause) {
    EXPECT_EQ(lost_all_text("host-b", 20),
              "host-b lost all 20 DCUs at once: another host may be serving the address");
}

}  // namespace
}  // namespace ostiar
