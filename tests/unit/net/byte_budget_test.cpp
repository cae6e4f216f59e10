#include "net/http/byte_budget.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ostiar {
namespace {

using namespace std::chrono_literals;
using net::ByteBudget;
using net::ByteBudgetLimits;
using Clock = ByteBudget::Clock;

constexpr ByteBudgetLimits limits{.per_second = 1000, .burst = 4000};
const Clock::time_point start = Clock::time_point{} + 100s;

// What happens to a full budget: spends and pauses, one after another.
struct Step {
    Clock::duration after;  // since the start, when the budget is refilled and then spent
    std::uint64_t spent;
};

struct BudgetCase {
    std::string name;
    std::vector<Step> steps;
    std::int64_t available;             // after the last step
    std::chrono::nanoseconds recovery;  // from the last refill until the budget is back at zero
};

void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

class ByteBudgetSteps : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ByteBudgetSteps, EarnsAtItsRateUpToTheBurst) {
    const BudgetCase& c = GetParam();
    ByteBudget budget = net::full_byte_budget(limits, start);
    for (const Step& step : c.steps) {
        net::refill(budget, limits, start + step.after);
        net::spend(budget, step.spent);
    }
    EXPECT_EQ(budget.available, c.available);
    EXPECT_EQ(net::time_to_recover(budget, limits), c.recovery);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteBudgetSteps,
    ::testing::Values(
        BudgetCase{"starts full", {}, 4000, 0ns},
        BudgetCase{"the burst at once", {{0s, 4000}}, 0, 0ns},
        BudgetCase{"over the burst owes the rest", {{0s, 4500}}, -500, 500ms},
        BudgetCase{"one byte owed: the time of one byte", {{0s, 4001}}, -1, 1ms},
        BudgetCase{"the debt is earned back at the rate", {{0s, 4500}, {250ms, 0}}, -250, 250ms},
        BudgetCase{"a second earns the rate", {{0s, 4000}, {1s, 0}}, 1000, 0ns},
        BudgetCase{"no more than the burst however long", {{0s, 4000}, {24h, 0}}, 4000, 0ns},
        BudgetCase{"time while full earns nothing", {{10s, 4000}, {10s + 500ms, 0}}, 500, 0ns},
        BudgetCase{"a steady client at the rate keeps level",
                   {{0s, 1000}, {1s, 1000}, {2s, 1000}, {3s, 1000}},
                   3000,
                   0ns},
        BudgetCase{"a client over the rate sinks", {{0s, 3000}, {1s, 3000}, {2s, 3000}}, -3000, 3s},
        BudgetCase{"a clock that steps back earns nothing", {{2s, 4000}, {1s, 0}}, 0, 0ns}),
    [](const auto& tested) {
        std::string name;
        for (char ch : tested.param.name) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// A connection refills on every read, far more often than one byte's time at a low rate: the
// fractions must add up, or the budget would never grow again.
TEST(ByteBudget, FrequentRefillsEarnAsMuchAsOne) {
    ByteBudget frequent = net::full_byte_budget(limits, start);
    ByteBudget rare = frequent;
    net::spend(frequent, 4000);
    net::spend(rare, 4000);
    for (auto at = start; at <= start + 2s; at += 300us) {  // a byte takes 1 ms
        net::refill(frequent, limits, at);
    }
    net::refill(rare, limits, start + 2s);
    EXPECT_EQ(rare.available, 2000);
    EXPECT_NEAR(static_cast<double>(frequent.available), 2000.0, 1.0);
}

// A real rate and burst, and a debt as deep as one read can make: no overflow on the way back.
TEST(ByteBudget, LargeRatesAndDebtsStayExact) {
    constexpr ByteBudgetLimits big{.per_second = 4u << 20, .burst = 32u << 10};
    ByteBudget budget = net::full_byte_budget(big, start);
    net::spend(budget, (32u << 10) + (4u << 20));  // one second's worth owed
    EXPECT_EQ(net::time_to_recover(budget, big), 1s);
    net::refill(budget, big, start + 1s);
    EXPECT_EQ(budget.available, 0);
    net::refill(budget, big, start + 1h);
    EXPECT_EQ(budget.available, 32 << 10);
}

}  // namespace
}  // namespace ostiar
