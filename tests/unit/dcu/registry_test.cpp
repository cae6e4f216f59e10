/*
 * Checks how a configuration becomes a registry and how its values are written as text. The
 * get_dcu_config tests cover resolved door timeouts, the starting state and repeated ids. The rest
 * compare the output of render_utc, render and debug_quoted with exact strings, mostly from tables
 * of an input and its text, so a change of format has to be made here as well.
 */
#include "dcu/registry.hpp"

#include <gtest/gtest.h>

#include "core/debug_text.hpp"
#include "fake_clock.hpp"
#include "registry_config.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;

using namespace std::chrono_literals;

using testing::config_with;

TEST(Registry, ResolvesDoorTimeoutsAndStartsNotSeen) {
    testing::FakeClock fake;
    // No global timeout is given, and door-1, which has none of its own, resolves to 5: that is
    // the default of config_with.
    DcuRegistry registry = get_dcu_config(config_with({{"door-1", std::nullopt},
                                                       {"door-2", 10},
                                                       {"door-3", 0},
                                                       {"Door-1", 2},
                                                       {"door-1 ", 3}}),
                                          fake.clock());
    ASSERT_EQ(registry.size(), 5u);  // ids differing in case or spaces are distinct DCUs
    EXPECT_EQ(registry.at("door-1").dcu_config.door_timeout, 5);
    EXPECT_EQ(registry.at("door-2").dcu_config.door_timeout, 10);
    // Zero counts as a timeout of its own; only a missing one falls back to the global value.
    EXPECT_EQ(registry.at("door-3").dcu_config.door_timeout, 0);
    for (const auto& [id, info] : registry) {
        EXPECT_EQ(info.dcu_config.id_string, id);
        EXPECT_EQ(info.dcu_status, OnlineStatus::NotSeen);
        EXPECT_EQ(info.last_seen, fake.utc_now);
    }
}

TEST(Registry, TheLaterOfTwoEqualIdsWins) {
    testing::FakeClock fake;
    // The later entry replaces the earlier one whole: its missing timeout resolves to the global
    // 9, and the 3 is not kept.
    DcuRegistry registry =
        get_dcu_config(config_with({{"door-1", 3}, {"door-1", std::nullopt}}, 9), fake.clock());
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.at("door-1").dcu_config.door_timeout, 9);
}

TEST(Registry, EmptyListGivesEmptyRegistry) {
    EXPECT_TRUE(get_dcu_config(config_with({})).empty());
}

struct UtcCase {
    std::chrono::nanoseconds after_epoch;
    std::string text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const UtcCase& c, std::ostream* out) {
    *out << c.text;
}

class UtcRendering : public ::testing::TestWithParam<UtcCase> {};

// The fraction has no digits, three, six or nine, whichever is the fewest that loses nothing:
// 500ms gives .500, 1500us is not a whole number of milliseconds and gives .001500, and 7ns needs
// all nine.
TEST_P(UtcRendering, UsesTheShortestExactFraction) {
    EXPECT_EQ(render_utc(UtcTime(GetParam().after_epoch)), GetParam().text);
}

// The last two cases enclose a leap day: 951'782'400 s is the start of 2000-02-29, so one
// nanosecond less is still 28 February, and 86'400 s more is 1 March.
INSTANTIATE_TEST_SUITE_P(
    Registry, UtcRendering,
    ::testing::Values(UtcCase{0ns, "1970-01-01T00:00:00Z"},
                      UtcCase{1'772'719'402s, "2026-03-05T14:03:22Z"},
                      UtcCase{1'772'719'402s + 500ms, "2026-03-05T14:03:22.500Z"},
                      UtcCase{1'772'719'402s + 1ms, "2026-03-05T14:03:22.001Z"},
                      UtcCase{1'772'719'402s + 1500us, "2026-03-05T14:03:22.001500Z"},
                      UtcCase{1'772'719'402s + 7ns, "2026-03-05T14:03:22.000000007Z"},
                      UtcCase{951'782'400s - 1ns, "2000-02-28T23:59:59.999999999Z"},
                      UtcCase{951'868'800s, "2000-03-01T00:00:00Z"}));

TEST(Registry, RendersAnEntryOnOneLine) {
    // The quotes inside the id must come out escaped, and the member left empty at the end does
    // not appear in the text.
    DcuInfo info{{"door-\"1\"", 10}, OnlineStatus::Up, UtcTime(1'772'719'402s + 500ms), {}};
    EXPECT_EQ(render(info),
              "DcuInfo { dcu_config: DcuConfig { id_string: \"door-\\\"1\\\"\", door_timeout: "
              "Some(10) }, dcu_status: Up, last_seen: 2026-03-05T14:03:22.500Z }");
    info.dcu_status = OnlineStatus::NotSeen;
    EXPECT_NE(render(info).find("dcu_status: NotSeen,"), std::string::npos);
    info.dcu_status = OnlineStatus::Down;
    EXPECT_NE(render(info).find("dcu_status: Down,"), std::string::npos);
}

struct QuoteCase {
    std::string text;
    std::string quoted;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) {
    *out << c.quoted;
}

class DebugQuoted : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoted, EscapesWhatCouldBreakALogLine) {
    EXPECT_EQ(debug_quoted(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, DebugQuoted,
    ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"door-1", "\"door-1\""},
                      QuoteCase{"a\\b\"c'd", "\"a\\\\b\\\"c\\'d\""},
                      QuoteCase{"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
                      QuoteCase{std::string("nul\0", 4), "\"nul\\0\""},
                      QuoteCase{"bell\x07 del\x7f", "\"bell\\u{7} del\\u{7f}\""},
                      QuoteCase{"T\xC3\xBCr \xE2\x82\xAC", "\"T\xC3\xBCr \xE2\x82\xAC\""},
                      QuoteCase{"e\xCC\x81", "\"e\\u{301}\""},
                      QuoteCase{"\xE2\x80\xAE"
                                "rtl",
                                "\"\\u{202e}rtl\""},
                      QuoteCase{"bad\xFF", "\"bad\\x{ff}\""}));

}  // namespace
}  // namespace ostiar
