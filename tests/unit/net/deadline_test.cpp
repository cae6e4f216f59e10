#include "net/http/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostiar {
namespace {

using namespace std::chrono_literals;
using net::Deadline;
using Clock = Deadline::Clock;

struct MoveCase {
    std::string name;
    std::vector<std::chrono::milliseconds> limits;  // set one after another, all at once
    std::chrono::milliseconds expected;             // the last limit set is the one that holds
};

void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << c.name;
}

class DeadlineMoves : public ::testing::TestWithParam<MoveCase> {};

// Timings are real: bounds are generous so a loaded machine does not fail them, yet far from the
// limits that must not hold.
TEST_P(DeadlineMoves, TheLastLimitSetHolds) {
    boost::asio::io_context io;
    std::vector<Clock::time_point> fired;
    Deadline deadline(io, [&] { fired.push_back(Clock::now()); });

    const auto start = Clock::now();
    for (auto limit : GetParam().limits) {
        deadline.expire_after(limit);
    }
    io.run_for(6s);

    ASSERT_EQ(fired.size(), 1u);
    const auto elapsed = fired.front() - start;
    EXPECT_GE(elapsed, GetParam().expected - 5ms);
    EXPECT_LE(elapsed, GetParam().expected + 900ms);
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, DeadlineMoves,
    ::testing::Values(MoveCase{"earlier", {3000ms, 100ms}, 100ms},
                      MoveCase{"later", {100ms, 400ms}, 400ms},
                      MoveCase{"earlier_then_later_again", {3000ms, 100ms, 300ms}, 300ms},
                      MoveCase{"earlier_twice", {3000ms, 1500ms, 100ms}, 100ms}),
    [](const auto& test) { return test.param.name; });

// The per-request pattern of a connection: a long wait for the next request, then a short limit
// for writing the answer, set while the long wait is pending.
TEST(Deadline, ShorterLimitSetDuringALongWaitHolds) {
    boost::asio::io_context io;
    int fired = 0;
    Clock::time_point fired_at;
    Deadline deadline(io, [&] {
        ++fired;
        fired_at = Clock::now();
    });
    deadline.expire_after(5s);
    boost::asio::steady_timer later(io);
    Clock::time_point moved;
    later.expires_after(200ms);
    later.async_wait([&](const boost::system::error_code&) {
        moved = Clock::now();
        deadline.expire_after(100ms);
    });
    io.run_for(6s);

    ASSERT_EQ(fired, 1);
    EXPECT_GE(fired_at - moved, 95ms);
    EXPECT_LE(fired_at - moved, 1s);
}

TEST(Deadline, DisarmedLimitDoesNotFireAndCanBeArmedEarlier) {
    boost::asio::io_context io;
    int fired = 0;
    Deadline deadline(io, [&] { ++fired; });
    deadline.expire_after(50ms);
    deadline.disarm();
    io.run_for(300ms);
    EXPECT_EQ(fired, 0);

    io.restart();
    deadline.expire_after(3s);
    deadline.disarm();
    const auto start = Clock::now();
    deadline.expire_after(100ms);
    io.run_for(6s);
    EXPECT_EQ(fired, 1);
    EXPECT_LE(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace ostiar
