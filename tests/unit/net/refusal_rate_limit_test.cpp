/*
 * Feeds scripted sequences of refusals into a RefusalRateLimit and checks, step by step, which of
 * them are to be logged and how many unlogged ones a logged verdict reports. The time is an
 * argument of each call, so a minute passes by adding to `limit_start` and no test sleeps. A case
 * runs its steps in order on one limiter, so what a step expects depends on the steps before it.
 * The flood test at the end checks bounds instead of single verdicts.
 */
#include "net/admission/refusal_rate_limit.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace ostiar::net;
using namespace std::chrono_literals;

using Address = RefusalRateLimit::Address;

constexpr Address a{192, 0, 2, 1};
constexpr Address b{192, 0, 2, 2};
constexpr Address c{198, 51, 100, 3};
constexpr Address d{198, 51, 100, 4};
constexpr Address e{203, 0, 113, 5};
// Same last octet as `a`: the whole address is the key.
constexpr Address a_elsewhere{10, 0, 0, 1};

const core::MonotonicTime limit_start = core::MonotonicTime(std::chrono::hours(5));

struct Step {
    std::optional<Address> address;
    std::chrono::seconds at;  // since `limit_start`
    RefusalVerdict expected;
};

constexpr RefusalVerdict counted{};
constexpr RefusalVerdict logged(std::uint64_t left_out = 0) {
    return {.log = true, .left_out = left_out};
}
// The verdict of the shared bucket: its count may cover refusals from addresses other than the one
// that is logged.
constexpr RefusalVerdict logged_shared(std::uint64_t left_out = 0) {
    return {.log = true, .left_out = left_out, .other_addresses = true};
}

// Verdicts are compared as this text, so a failure reads in words. When `log` is false the other
// two fields are left out, so a counted step passes whatever they hold.
std::string describe(const RefusalVerdict& v) {
    if (!v.log) {
        return "counted";
    }
    return "logged, " + std::to_string(v.left_out) + " left out" +
           (v.other_addresses ? ", shared bucket" : "");
}

struct RateCase {
    std::string name;
    std::size_t capacity;
    std::vector<Step> steps;
};

void PrintTo(const RateCase& test, std::ostream* out) {
    *out << test.name;
}

class RefusalLimit : public ::testing::TestWithParam<RateCase> {};

TEST_P(RefusalLimit, LogsTheFirstThenOneLineAMinuteWithTheCountLeftOut) {
    RefusalRateLimit limit(60s, GetParam().capacity);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        const RefusalVerdict got = limit.refused(step.address, limit_start + step.at);
        EXPECT_EQ(describe(got), describe(step.expected)) << "step " << i << " at " << step.at;
    }
}

// In the burst case the refusals at 1s and 59s are counted, and the one at 60s is logged with 2
// left out: exactly a minute after the last line is late enough. That line starts a new minute, so
// 61s is counted and 200s reports 1.
INSTANTIATE_TEST_SUITE_P(
    RefusalRateLimit, RefusalLimit,
    ::testing::Values(
        RateCase{"first_at_once", 8, {{a, 0s, logged()}}},
        RateCase{"burst_counted_then_told_after_the_minute",
                 8,
                 {{a, 0s, logged()},
                  {a, 1s, counted},
                  {a, 59s, counted},
                  {a, 60s, logged(2)},
                  {a, 61s, counted},
                  {a, 200s, logged(1)}}},
        RateCase{"quiet_address_has_nothing_to_tell", 8, {{a, 0s, logged()}, {a, 120s, logged()}}},
        RateCase{"each_address_has_its_own_minute",
                 8,
                 {{a, 0s, logged()},
                  {b, 1s, logged()},
                  {a_elsewhere, 1s, logged()},
                  {a, 2s, counted},
                  {b, 3s, counted},
                  {a, 60s, logged(1)},
                  {b, 60s, counted},
                  {b, 61s, logged(2)}}},
        RateCase{"unknown_address_shares_one_bucket",
                 8,
                 {{std::nullopt, 0s, logged_shared()},
                  {std::nullopt, 1s, counted},
                  {std::nullopt, 60s, logged_shared(1)}}},
        // Table of two: c and d find no room while a and b are within their minute; once those
        // are quiet they make room, a's untold refusal goes to the shared bucket's count, and
        // the first address to find room after the bucket's minute (e) tells that count.
        RateCase{"full_table_shares_one_bucket_and_drops_quiet_addresses",
                 2,
                 {{a, 0s, logged()},
                  {b, 0s, logged()},
                  {c, 1s, logged_shared()},
                  {d, 2s, counted},
                  {c, 3s, counted},
                  {a, 30s, counted},
                  {e, 30s, counted},
                  {e, 61s, logged_shared(4)},
                  {c, 62s, logged()},
                  {e, 63s, counted},
                  {c, 64s, counted}}}),
    [](const auto& test) { return test.param.name; });

TEST(RefusalRateLimit, AFloodFromManyAddressesStaysWithinItsTableAndItsLines) {
    RefusalRateLimit limit(60s, 16);
    std::size_t lines = 0;
    for (std::uint32_t round = 0; round < 5; ++round) {
        for (std::uint32_t host = 0; host < 1000; ++host) {
            // The host number is spread over two octets to keep all 1000 addresses distinct: host
            // 999 becomes 10.3.231.7.
            const Address address{10, static_cast<std::uint8_t>(host >> 8),
                                  static_cast<std::uint8_t>(host), 7};
            // Rounds are a second apart, so all 5000 refusals fall within four seconds and no
            // address earns a second line.
            lines += limit.refused(address, limit_start + std::chrono::seconds(round)).log ? 1 : 0;
            ASSERT_LE(limit.tracked(), 16u);
        }
    }
    // Sixteen addresses with a line each, and one for all the others.
    EXPECT_EQ(lines, 17u);
}

}  // namespace
}  // namespace ostiar
