#include "net/http/header_decoding_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace ostiar {
namespace {

using namespace std::chrono_literals;
using net::HeaderDecodingBudget;
using net::HeaderDecodingLimits;
using net::NextRead;
using Clock = net::ByteBudget::Clock;

constexpr HeaderDecodingLimits limits{.received_bytes = {.per_second = 1000, .burst = 4000},
                                      .decoded_bytes = {.per_second = 8000, .burst = 32000},
                                      .over_budget_grace = 1s};
const Clock::time_point start = Clock::time_point{} + 100s;

// What one read costs: the bytes it brings and the header lists they decode to.
struct Read {
    std::uint64_t received_bytes = 0;
    std::uint64_t decoded_bytes = 0;
};

// A client that sends the same read again as soon as the service reads, for at most `seconds`
// (and a bounded number of reads, as the time stands still while the service reads on at once);
// returns when the service cut it off, if it did.
std::optional<Clock::duration> cut_off_after(Read read, Clock::duration pause,
                                             Clock::duration seconds) {
    HeaderDecodingBudget budget = net::full_header_decoding_budget(limits, start);
    auto now = start;
    for (int reads = 0; reads < 1'000'000 && now < start + seconds;) {
        const net::ReadVerdict verdict = net::next_read(budget, limits, now);
        switch (verdict.next) {
            case NextRead::cut_off:
                return now - start;
            case NextRead::later:
                EXPECT_GT(verdict.wait, 0ns);
                now += verdict.wait;
                break;
            case NextRead::now:
                ++reads;
                net::spend_received_bytes(budget, read.received_bytes);
                net::spend_decoded_bytes(budget, read.decoded_bytes);
                now += pause;
                break;
        }
    }
    return std::nullopt;
}

TEST(HeaderDecodingBudget, ClientsWithinTheRatesAreAlwaysRead) {
    // A DCU's heartbeat every half second, and a client at nine tenths of both rates.
    EXPECT_EQ(cut_off_after({.received_bytes = 150, .decoded_bytes = 400}, 500ms, 10min),
              std::nullopt);
    EXPECT_EQ(cut_off_after({.received_bytes = 900, .decoded_bytes = 7200}, 1s, 10min),
              std::nullopt);
}

// Each budget alone bounds the connection: header blocks whose headers no session callback sees
// (no decoded bytes), and small blocks that decode to large lists.
TEST(HeaderDecodingBudget, AClientThatKeepsPastEitherRateIsSlowedThenCutOffAfterTheGrace) {
    for (const Read read : {Read{.received_bytes = 16384, .decoded_bytes = 0},
                            Read{.received_bytes = 160, .decoded_bytes = 16384}}) {
        SCOPED_TRACE(read.received_bytes);
        const auto cut = cut_off_after(read, 0ns, 1min);
        ASSERT_TRUE(cut.has_value());
        // Not before the grace, and no later than one read's wait after it (16 s of a rate).
        EXPECT_GE(*cut, limits.over_budget_grace);
        EXPECT_LE(*cut, limits.over_budget_grace + 17s);
    }
}

TEST(HeaderDecodingBudget, ReadingWaitsUntilBothBudgetsAreBackAtZero) {
    HeaderDecodingBudget budget = net::full_header_decoding_budget(limits, start);
    net::spend_received_bytes(budget, 4000 + 500);   // 0.5 s at its rate
    net::spend_decoded_bytes(budget, 32000 + 2000);  // 0.25 s at its rate
    const net::ReadVerdict verdict = net::next_read(budget, limits, start);
    EXPECT_EQ(verdict.next, NextRead::later);
    EXPECT_EQ(verdict.wait, 500ms);
    EXPECT_EQ(net::next_read(budget, limits, start + 500ms).next, NextRead::now);
}

// A burst past a budget that then stops is forgiven once the budgets are full again: its next
// burst gets the whole grace, however long ago the first began.
TEST(HeaderDecodingBudget, TheGraceStartsAgainOnceTheBudgetsHaveRefilled) {
    HeaderDecodingBudget budget = net::full_header_decoding_budget(limits, start);
    net::spend_received_bytes(budget, 4000 + 900);
    EXPECT_EQ(net::next_read(budget, limits, start).next, NextRead::later);
    EXPECT_EQ(net::next_read(budget, limits, start + 900ms).next, NextRead::now);
    // Back at zero, not full: a new debt is still the same stretch past the budget.
    net::spend_received_bytes(budget, 200);
    EXPECT_EQ(net::next_read(budget, limits, start + 1s).next, NextRead::cut_off);

    budget = net::full_header_decoding_budget(limits, start);
    net::spend_received_bytes(budget, 4000 + 900);
    EXPECT_EQ(net::next_read(budget, limits, start).next, NextRead::later);
    EXPECT_EQ(net::next_read(budget, limits, start + 5s).next, NextRead::now);  // full by 4.9 s
    net::spend_received_bytes(budget, 4000 + 900);
    EXPECT_EQ(net::next_read(budget, limits, start + 5s).next, NextRead::later);
    EXPECT_EQ(net::next_read(budget, limits, start + 5s + 900ms).next, NextRead::now);
}

}  // namespace
}  // namespace ostiar
