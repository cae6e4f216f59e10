/*
 * Tests a bounded queue that passes audit rows to a writer in batches. A taken row still counts
 * against the bound until release gives its room back, and refused rows are counted for the next
 * take. The two waits return false once the queue is stopped; true from wait_for_rows can also
 * mean that its deadline passed with no row.
 */
#include "audit/audit_queue.hpp"

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "audit/trail_fixture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Row numbered(int number) {
    return testing::decision("CARD" + std::to_string(number), "door-1", true);
}

std::string card_of(const Row& row) {
    return std::get<audit::CardDecision>(row).card;
}

TEST(AuditQueue, HandsOverRowsInOrder) {
    AuditQueue queue(10);
    ASSERT_TRUE(queue.push(numbered(1)));
    ASSERT_TRUE(queue.push(numbered(2)));
    std::vector<Row> batch;
    // Starts non-zero so the last check proves that take writes the count even when nothing was
    // dropped.
    std::uint64_t dropped = 99;
    queue.take(batch, dropped);
    ASSERT_TRUE(queue.push(numbered(3)));
    queue.take(batch, dropped);  // appended behind the rows still held
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(card_of(batch[0]), "CARD1");
    EXPECT_EQ(card_of(batch[2]), "CARD3");
    EXPECT_EQ(dropped, 0u);
}

// The rows the writer holds (a batch the database refused) keep their room until released.
TEST(AuditQueue, DropsPastTheBoundCountingHeldRowsUntilReleased) {
    AuditQueue queue(3);
    ASSERT_TRUE(queue.push(numbered(1)));
    ASSERT_TRUE(queue.push(numbered(2)));
    std::vector<Row> batch;
    std::uint64_t dropped = 0;
    queue.take(batch, dropped);
    // Two held rows leave room for one more under the bound of 3, so row 3 fits and rows 4 and 5
    // are refused.
    EXPECT_TRUE(queue.push(numbered(3)));
    EXPECT_FALSE(queue.push(numbered(4)));
    EXPECT_FALSE(queue.push(numbered(5)));
    EXPECT_EQ(queue.length(), 3u);
    EXPECT_EQ(queue.dropped_total(), 2u);

    queue.release(2);
    EXPECT_TRUE(queue.push(numbered(6)));
    // take appends, so without this the released rows 1 and 2 would still stand in front.
    batch.clear();
    queue.take(batch, dropped);
    EXPECT_EQ(dropped, 2u);  // reported once, with the take after the drops
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(card_of(batch[1]), "CARD6");
    queue.take(batch, dropped);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(queue.dropped_total(), 2u);
}

TEST(AuditQueue, AWaitingWriterWakesForARowAndForStop) {
    AuditQueue queue(10);
    auto woken = std::async(std::launch::async,
                            [&] { return queue.wait_for_rows(SteadyClock::now() + 60s); });
    EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
    queue.push(numbered(1));
    EXPECT_TRUE(woken.get());

    // Row 1 was never taken, yet this wait goes on: a queued row does not end it. Nor does that
    // row make wait_for_rows return true after the stop.
    auto gathering = std::async(
        std::launch::async, [&] { return queue.wait_unless_stopped(SteadyClock::now() + 60s); });
    EXPECT_EQ(gathering.wait_for(50ms), std::future_status::timeout);
    queue.stop();
    EXPECT_FALSE(gathering.get());
    EXPECT_FALSE(queue.wait_for_rows(SteadyClock::now() + 60s));
    EXPECT_TRUE(queue.push(numbered(2)));  // rows pushed during the stop are still written
}

TEST(AuditQueue, WaitsEndAtTheirDeadline) {
    AuditQueue queue(10);
    EXPECT_TRUE(queue.wait_for_rows(SteadyClock::now() + 1ms));
    EXPECT_TRUE(queue.wait_unless_stopped(SteadyClock::now() + 1ms));
}

}  // namespace
}  // namespace ostiar
