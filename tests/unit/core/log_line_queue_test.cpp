#include "core/log_line_queue.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace ostiar::core;

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const LogLineBatch& batch) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        lines.emplace_back(batch.line(i));
    }
    return lines;
}

// Takes the next batch on another thread, so a test can see whether take() waits.
std::future<bool> take_async(LogLineQueue& queue, LogLineBatch& batch, std::uint64_t& dropped) {
    return std::async(std::launch::async, [&] { return queue.take(batch, dropped); });
}

TEST(LogLineQueue, HandsOverEveryLineInTheOrderQueued) {
    LogLineQueue queue(1024);
    ASSERT_TRUE(queue.push("one"));
    ASSERT_TRUE(queue.push(""));
    ASSERT_TRUE(queue.push("three\nwith a line feed"));

    LogLineBatch batch;
    std::uint64_t dropped = 99;
    ASSERT_TRUE(queue.take(batch, dropped));
    EXPECT_EQ(lines_of(batch), (std::vector<std::string>{"one", "", "three\nwith a line feed"}));
    EXPECT_EQ(dropped, 0u);

    batch.clear();
    ASSERT_TRUE(queue.push("four"));
    ASSERT_TRUE(queue.take(batch, dropped));
    EXPECT_EQ(lines_of(batch), std::vector<std::string>{"four"});
}

// The bound counts the batch the writer still holds: its room comes back only when the writer
// has finished with it, as the daemon has read it by then.
TEST(LogLineQueue, DropsPastTheBoundAndCountsUntilTheWriterFreesRoom) {
    LogLineQueue queue(10);
    ASSERT_TRUE(queue.push("12345"));
    LogLineBatch batch;
    std::uint64_t dropped = 0;
    ASSERT_TRUE(queue.take(batch, dropped));  // the writer now holds 5 bytes

    EXPECT_TRUE(queue.push("abcd"));
    EXPECT_TRUE(queue.push("e"));   // exactly full
    EXPECT_FALSE(queue.push("f"));  // one byte too many
    EXPECT_FALSE(queue.push("gh"));
    EXPECT_EQ(queue.dropped_total(), 2u);

    batch.clear();
    ASSERT_TRUE(queue.take(batch, dropped));
    EXPECT_EQ(lines_of(batch), (std::vector<std::string>{"abcd", "e"}));
    EXPECT_EQ(dropped, 2u) << "the drops come right after the lines taken with them";

    // Nothing more dropped: the next take reports none, and the total stays.
    ASSERT_TRUE(queue.push("12345"));
    batch.clear();
    ASSERT_TRUE(queue.take(batch, dropped));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(queue.dropped_total(), 2u);
}

TEST(LogLineQueue, ALineLargerThanTheWholeBoundIsDroppedAndReported) {
    LogLineQueue queue(4);
    LogLineBatch batch;
    std::uint64_t dropped = 0;
    std::future<bool> taken = take_async(queue, batch, dropped);
    ASSERT_EQ(taken.wait_for(50ms), std::future_status::timeout) << "take() did not wait";

    EXPECT_FALSE(queue.push("12345"));
    // The sleeping writer wakes for the drop alone, to say so at once.
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(dropped, 1u);
}

TEST(LogLineQueue, TakeWaitsForALineAndStopEndsIt) {
    LogLineQueue queue(1024);
    LogLineBatch batch;
    std::uint64_t dropped = 0;

    std::future<bool> taken = take_async(queue, batch, dropped);
    ASSERT_EQ(taken.wait_for(50ms), std::future_status::timeout) << "take() did not wait";
    queue.push("wakes the writer");
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(lines_of(batch), std::vector<std::string>{"wakes the writer"});

    batch.clear();
    taken = take_async(queue, batch, dropped);
    ASSERT_EQ(taken.wait_for(50ms), std::future_status::timeout);
    queue.stop();
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(taken.get());
}

TEST(LogLineQueue, DrainedOnlyOnceTheWriterHandsBackItsLastBatch) {
    LogLineQueue queue(1024);
    const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
    EXPECT_TRUE(queue.wait_drained(soon())) << "an empty queue is drained";

    queue.push("line");
    EXPECT_FALSE(queue.wait_drained(soon())) << "queued, not taken";
    LogLineBatch batch;
    std::uint64_t dropped = 0;
    ASSERT_TRUE(queue.take(batch, dropped));
    EXPECT_FALSE(queue.wait_drained(soon())) << "taken, still being written";

    // The writer finishes its batch and goes back for more: that ends the wait.
    std::future<bool> drained = std::async(std::launch::async, [&] {
        return queue.wait_drained(std::chrono::steady_clock::now() + 5s);
    });
    batch.clear();
    std::future<bool> taken = take_async(queue, batch, dropped);
    ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(drained.get());
    queue.stop();
    EXPECT_FALSE(taken.get());
}

TEST(LogLineQueue, LinesFromManyThreadsKeepEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    LogLineQueue queue(1 << 20);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kLines; ++i) {
                queue.push(std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    // Room for every line: the writer side takes until all have come.
    std::vector<std::string> received;
    LogLineBatch batch;
    std::uint64_t dropped = 0;
    while (received.size() < std::size_t{kThreads * kLines}) {
        batch.clear();
        if (!queue.take(batch, dropped) || dropped != 0) {
            break;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            received.emplace_back(batch.line(i));
        }
    }
    for (std::thread& producer : producers) {
        producer.join();
    }

    ASSERT_EQ(received.size(), std::size_t{kThreads * kLines});
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : received) {
        const int t = std::stoi(line.substr(0, line.find(':')));
        ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t])) << "out of order";
        ++next[t];
    }
}

}  // namespace
}  // namespace ostiar
