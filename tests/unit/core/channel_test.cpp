/*
 * Checks the channel that carries messages from its senders to one receiver: order, queueing
 * without a reader, and what each side notices when the other is gone. Messages already queued are
 * handed out before the end is reported, and the end comes when the last sender has gone. The
 * deadline tests cover waits that end by a message, the time, a wake or closing.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dcu/notification.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;

using namespace std::chrono_literals;

// A receive() running on its own thread. A receive that never returns fails the test instead of
// hanging it: the thread is then left behind, holding the receiver alive.
template <typename T>
class BackgroundReceive {
  public:
    explicit BackgroundReceive(std::shared_ptr<Receiver<T>> receiver) {
        std::packaged_task<std::optional<T>()> task(
            [receiver = std::move(receiver)] { return receiver->receive(); });
        // The future has to be taken before the task is moved into the thread.
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    BackgroundReceive(const BackgroundReceive&) = delete;
    BackgroundReceive& operator=(const BackgroundReceive&) = delete;
    ~BackgroundReceive() {
        // After result() the future is no longer valid, but the value was there, so the thread is
        // at its end and join() is short. Joining a receive that still waits would block, and
        // destroying a thread neither joined nor detached ends the program.
        if (!result_.valid() || result_.wait_for(0s) == std::future_status::ready) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    bool returns_within(std::chrono::milliseconds limit) {
        return result_.wait_for(limit) == std::future_status::ready;
    }
    // Blocks until the receive is done and works once, since get() empties the future; the tests
    // call returns_within() first.
    std::optional<T> result() { return result_.get(); }

  private:
    std::future<std::optional<T>> result_;
    std::thread thread_;
};

template <typename T>
std::shared_ptr<Receiver<T>> shared(Receiver<T>&& receiver) {
    return std::make_shared<Receiver<T>>(std::move(receiver));
}

TEST(ChannelTest, DeliversInSendingOrder) {
    auto [sender, receiver] = make_channel<Notification>();
    const std::vector<Notification> sent{
        {"ACU a is DOWN", "ACU a is DOWN"},
        {"DCU a is UP", "DCU a is UP"},
        {"ACU b is DOWN", "ACU b is DOWN"},
    };
    for (const auto& notification : sent) {
        ASSERT_TRUE(sender.send(notification));
    }
    for (const auto& expected : sent) {
        EXPECT_EQ(receiver.receive(), expected);
    }
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(ChannelTest, BurstIsQueuedWholeWithoutAReader) {
    auto [sender, receiver] = make_channel<int>();
    constexpr int kCount = 100000;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(sender.send(i)) << i;
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(receiver.try_receive(), i);
    }
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
    auto channel = make_channel<int>();
    // A copy made before the receiver goes has to notice the end as well.
    const Sender<int> copy = channel.first;
    ASSERT_TRUE(channel.first.send(1));
    { const auto gone = std::move(channel.second); }
    EXPECT_FALSE(channel.first.send(2));
    EXPECT_FALSE(copy.send(3));
}

TEST(ChannelTest, ReceiveWaitsForASendFromAnotherThread) {
    auto channel = make_channel<int>();
    BackgroundReceive<int> receive(shared(std::move(channel.second)));
    EXPECT_FALSE(receive.returns_within(50ms));

    std::thread([sender = channel.first] { EXPECT_TRUE(sender.send(42)); }).join();
    // The 10 s are just an upper limit; the wait returns as soon as the result is there.
    ASSERT_TRUE(receive.returns_within(10s));
    EXPECT_EQ(receive.result(), 42);
}

TEST(ChannelTest, ReceiveDrainsTheQueueThenEndsWhenEverySenderIsGone) {
    auto channel = make_channel<int>();
    auto receiver = shared(std::move(channel.second));
    {
        // Moved into the block so that the last sender ends with it, while two messages are still
        // queued.
        const auto sender = std::move(channel.first);
        ASSERT_TRUE(sender.send(1));
        ASSERT_TRUE(sender.send(2));
    }
    EXPECT_EQ(receiver->receive(), 1);
    EXPECT_EQ(receiver->receive(), 2);
    BackgroundReceive<int> receive(receiver);
    ASSERT_TRUE(receive.returns_within(10s));
    EXPECT_EQ(receive.result(), std::nullopt);
}

TEST(ChannelTest, WaitingReceiveWakesWhenTheLastSenderGoes) {
    auto channel = make_channel<int>();
    BackgroundReceive<int> receive(shared(std::move(channel.second)));
    EXPECT_FALSE(receive.returns_within(50ms));
    { const auto last = std::move(channel.first); }
    ASSERT_TRUE(receive.returns_within(10s));
    EXPECT_EQ(receive.result(), std::nullopt);
}

// Copies keep the channel open; moves and assignments neither add nor lose a sender.
TEST(ChannelTest, EveryCopyOfTheSenderCounts) {
    auto channel = make_channel<int>();
    auto receiver = shared(std::move(channel.second));
    // optional lets each sender be destroyed at a chosen moment.
    std::optional<Sender<int>> original(std::move(channel.first));
    std::optional<Sender<int>> copy(*original);
    std::optional<Sender<int>> assigned(*original);
    *assigned = *copy;
    std::optional<Sender<int>> moved(std::move(*original));
    // Destroys a moved-from sender, which must not be counted off again; copy, assigned and moved
    // remain, three in all.
    original.reset();

    // Takes the senders away one by one. After the first two, the waiting receive has to go on
    // waiting until 8 is sent; after the third it has to end with nothing.
    for (auto* remaining : {&copy, &assigned, &moved}) {
        ASSERT_TRUE((*remaining)->send(7));
        EXPECT_EQ(receiver->receive(), 7);
        BackgroundReceive<int> receive(receiver);
        EXPECT_FALSE(receive.returns_within(20ms));
        remaining->reset();
        if (remaining != &moved) {
            // A sender remains; unblock the waiting receive through it.
            Sender<int>& other = remaining == &copy ? *assigned : *moved;
            ASSERT_TRUE(other.send(8));
            ASSERT_TRUE(receive.returns_within(10s));
            EXPECT_EQ(receive.result(), 8);
        } else {
            ASSERT_TRUE(receive.returns_within(10s));
            EXPECT_EQ(receive.result(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace ostiar

namespace ostiar {
namespace {

using core::make_channel;
using namespace std::chrono_literals;

TEST(ChannelDeadline, ReceiveUntilGivesTheMessageOrNothingAtTheDeadline) {
    auto [sender, receiver] = make_channel<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.receive_until(start + 20ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    ASSERT_TRUE(sender.send(7));
    // The message is already there, so this returns at once in spite of the deadline an hour
    // ahead.
    EXPECT_EQ(receiver.receive_until(start + 1h), 7);
}

TEST(ChannelDeadline, WakeEndsAWaitWithoutAMessage) {
    auto [sender, receiver] = make_channel<int>();
    auto waiting = std::async(std::launch::async, [&receiver] {
        return receiver.wait_until(std::chrono::steady_clock::now() + 1h);
    });
    // This may run before the other thread has begun to wait, so a wake has to be remembered for
    // the wait to end early.
    receiver.wake();
    EXPECT_FALSE(waiting.get());  // returned long before the hour
    ASSERT_TRUE(sender.send(1));
    // The earlier wake is used up, and wait_until() returns true for a message without taking it:
    // try_receive() still gets it.
    EXPECT_TRUE(receiver.wait_until(std::chrono::steady_clock::now() + 1h));
    EXPECT_EQ(receiver.try_receive(), 1);
}

TEST(ChannelDeadline, TheLastSendersEndEndsAWait) {
    auto channel = make_channel<int>();
    auto waiting = std::async(std::launch::async, [&channel] {
        return channel.second.wait_until(std::chrono::steady_clock::now() + 1h);
    });
    { auto gone = std::move(channel.first); }
    // False means no message; closed() tells this end from a wake or a passed deadline.
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(channel.second.closed());
}

}  // namespace
}  // namespace ostiar
