/*
 * Drives a Notifier on its own thread and checks which mail subjects reach a fake mail command,
 * what finish returns and what is logged. A change goes from send through a channel to the
 * notifier's loop, then through the policy to the fake's function, which runs on the notifier's
 * thread. The tests keep in step with that thread mainly by waiting for mails to be begun. start
 * has to come before send, and finish has to end the loop before its thread is joined.
 */
#include "supervision/notifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

// A mail command that records what it is given, answers as told, and can be held in the middle
// of a run like a `mail` that takes its time.
class FakeMailer {
  public:
    // The returned function captures this, so the mailer must outlive each call made through it.
    MailSender sender() {
        return [this](const Mail& mail) {
            std::unique_lock lock(mutex_);
            // Recorded before the hold and before the result is known, so wait_for counts
            // attempts, failed ones and retries included.
            subjects_.push_back(mail.subject);
            changed_.notify_all();
            // A held mail gives up the lock while it waits, which lets the test go on calling
            // wait_for and hold. With no hold the lock is kept until works_ has been read, so a
            // set_works made after wait_for returns cannot alter the mail just counted.
            changed_.wait(lock, [&] { return !hold_; });
            return works_;
        };
    }
    void set_works(bool works) {
        std::lock_guard lock(mutex_);
        works_ = works;
    }
    void hold(bool held) {
        std::lock_guard lock(mutex_);
        hold_ = held;
        changed_.notify_all();
    }
    // Waits (bounded) until `count` mails were begun; the subjects so far.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // A timeout is not reported: the subjects so far are returned, and the caller's comparison
        // fails instead of the test hanging.
        changed_.wait_for(lock, 20s, [&] { return subjects_.size() >= count; });
        return subjects_;
    }

  private:
    std::mutex mutex_;
    // Signals both a mail begun and a hold released, so waiters with different conditions share it
    // and notify_all is needed.
    std::condition_variable changed_;
    std::vector<std::string> subjects_;
    bool works_ = true;
    bool hold_ = false;
};

dcu::Notification change(const std::string& id, dcu::ChangeKind kind) {
    const auto& clock = core::system_clock();
    const std::string text = kind == dcu::ChangeKind::Up ? fmt::format("DCU {} is UP", id)
                                                         : fmt::format("ACU {} is DOWN", id);
    return {text, text, dcu::DcuChange{id, kind, clock.utc(), clock.monotonic(), std::nullopt, 0s}};
}

class NotifierTest : public ::testing::Test {
  protected:
    void start(PolicySettings settings, bool serving = true) {
        auto [sender, receiver] = core::make_channel<dcu::Notification>();
        sender_.emplace(std::move(sender));
        const auto& clock = core::system_clock();
        NotificationPolicy policy(settings, {{"door-1", true}, {"door-2", true}}, clock.monotonic(),
                                  MailStyle{.detailed = false, .host = "gate"});
        policy.serving(serving, clock.monotonic());
        notifier_ = std::make_unique<Notifier>(std::move(receiver), std::move(policy),
                                               mail_.sender(), clock);
        // Started last, because the thread reads notifier_ through this as soon as it runs.
        thread_ = std::thread([this] { notifier_->run(); });
    }
    void send(const std::string& id, dcu::ChangeKind kind) {
        ASSERT_TRUE(sender_->send(change(id, kind)));
    }
    // Turns a span into a deadline on the monotonic clock. With 0s the deadline has been reached
    // by the time finish sees it, which makes the stop immediate.
    std::size_t finish_in(std::chrono::nanoseconds within) {
        return notifier_->finish(core::system_clock().monotonic() + within);
    }
    void TearDown() override {
        // A mail still held would keep the loop inside the sender and the join below would never
        // return, so the hold goes first. This also covers a test that an ASSERT left early.
        mail_.hold(false);
        if (thread_.joinable()) {
            finish_in(0s);
            thread_.join();
        }
    }

    // Declared before notifier_ and so destroyed after it, since the notifier's mail function
    // points here.
    FakeMailer mail_;
    std::optional<core::Sender<dcu::Notification>> sender_;
    std::unique_ptr<Notifier> notifier_;
    std::thread thread_;
    testing::LogCapture log_;
};

TEST_F(NotifierTest, TheStopSendsWhatAWindowHoldsBeforeItEnds) {
    PolicySettings settings;
    settings.group = 3600s;
    start(settings);
    send("door-1", dcu::ChangeKind::Down);
    send("door-2", dcu::ChangeKind::Down);
    // The window has an hour to run, so the mail can only come from the stop. Both changes leave
    // as one grouped mail.
    EXPECT_EQ(finish_in(20s), 0u);
    EXPECT_EQ(mail_.wait_for(1), std::vector<std::string>{"2 DCUs DOWN"});
    EXPECT_TRUE(log_.take().empty());
    thread_.join();  // finish ended the loop
}

TEST_F(NotifierTest, WhatFailsDuringTheStopIsCountedInOneLine) {
    start(PolicySettings{});
    mail_.set_works(false);
    send("door-1", dcu::ChangeKind::Down);
    send("door-2", dcu::ChangeKind::Up);
    mail_.wait_for(1);
    EXPECT_EQ(finish_in(20s), 2u);
    // Which of the two is given up first depends on where the stop finds the notifier: in the
    // middle of door-2's first try, or between tries. Both are named, in one line.
    const std::vector<testing::LogLine> lines = log_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                ::testing::AnyOf(
                    ::testing::Eq(testing::error("2 notifications not sent: door-1, door-2")),
                    ::testing::Eq(testing::error("2 notifications not sent: door-2, door-1"))));
}

TEST_F(NotifierTest, AnImmediateStopCountsTheMailBeingSentAndWhatWaits) {
    start(PolicySettings{});
    mail_.hold(true);
    send("door-1", dcu::ChangeKind::Down);
    // door-1 must be inside the sender before door-2 is sent. Otherwise the loop could take both
    // from the channel, and the waiting count below would not be certain to be 1.
    mail_.wait_for(1);
    send("door-2", dcu::ChangeKind::Down);
    EXPECT_EQ(notifier_->status().waiting, 1u);  // the one being sent; door-2 is in the channel
    EXPECT_EQ(finish_in(0s), 2u);
    EXPECT_EQ(log_.take(), (std::vector<testing::LogLine>{
                               testing::error("2 notifications not sent: door-1, door-2")}));
    mail_.hold(false);
    thread_.join();
    EXPECT_EQ(mail_.wait_for(1).size(), 1u);  // nothing was begun after the stop
}

// A stop that leaves thousands unsent: no line is long enough for the log daemon to cut it.
TEST_F(NotifierTest, AStopThatLeavesManyUnsentNamesThemInShortLines) {
    start(PolicySettings{});
    mail_.hold(true);
    for (int i = 1; i <= 300; ++i) {
        send(fmt::format("door-{}", i), dcu::ChangeKind::Down);
    }
    mail_.wait_for(1);
    EXPECT_EQ(finish_in(0s), 300u);
    const std::vector<testing::LogLine> lines = log_.take();
    // One heading and at least two lines of names: the 300 names alone take 2292 characters, more
    // than one line of 1024 can hold.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              testing::error(fmt::format(
                  "300 notifications not sent; their names follow in {} lines", lines.size() - 1)));
    for (const testing::LogLine& line : lines) {
        EXPECT_LE(line.text.size(), 1024u);
    }
}

TEST_F(NotifierTest, AFailedMailIsSentAgainAfterTheFirstRetryDelay) {
    PolicySettings settings;
    settings.first_retry = 1s;
    start(settings);
    mail_.set_works(false);
    send("door-1", dcu::ChangeKind::Up);
    mail_.wait_for(1);
    // The first try has already read its failure here, so only the retry succeeds, one second
    // later and well inside the 20 seconds of wait_for.
    mail_.set_works(true);
    EXPECT_EQ(mail_.wait_for(2),
              (std::vector<std::string>{"DCU door-1 is UP", "DCU door-1 is UP"}));
    EXPECT_EQ(finish_in(20s), 0u);
}

TEST_F(NotifierTest, ATakeoverEndsItsSettleWithOneSummaryWithoutAnotherNotification) {
    PolicySettings settings;
    settings.startup = 1s;
    start(settings, false);
    send("door-1", dcu::ChangeKind::Down);
    send("door-1", dcu::ChangeKind::Up);
    // Nothing is sent after this call, so the loop has to wake by itself when the one-second
    // settle ends.
    notifier_->serving(true);
    EXPECT_EQ(
        mail_.wait_for(1),
        std::vector<std::string>{"ostiar on gate is serving: 1 of 2 DCUs up; not seen: door-2"});
    EXPECT_EQ(finish_in(10s), 0u);
    EXPECT_EQ(mail_.wait_for(1).size(), 1u);  // the changes before it were not mailed
}

TEST_F(NotifierTest, TheStatusShowsWhatWaitsAndHowOld) {
    PolicySettings settings;
    settings.group = 3600s;
    start(settings);
    send("door-1", dcu::ChangeKind::Down);
    NotifierStatus status;
    // A change still in the channel is not counted as waiting, so the status is polled until the
    // loop has taken it, for at least 10 seconds (2000 times 5ms) before giving up.
    for (int i = 0; i < 2000 && status.waiting == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        status = notifier_->status();
    }
    EXPECT_EQ(status.waiting, 1u);
    ASSERT_TRUE(status.oldest_age);
    EXPECT_GE(*status.oldest_age, 0ns);
}

TEST_F(NotifierTest, AReconfigurationSendsTheNextMailWithTheNewSettings) {
    start(PolicySettings{});
    send("door-1", dcu::ChangeKind::Down);
    EXPECT_EQ(mail_.wait_for(1).size(), 1u);
    FakeMailer reloaded;
    notifier_->reconfigure(PolicySettings{}, {{"door-1", true}, {"door-3", true}},
                           MailStyle{.detailed = false, .host = "gate"}, reloaded.sender());
    send("door-3", dcu::ChangeKind::Up);
    EXPECT_EQ(reloaded.wait_for(1), std::vector<std::string>{"DCU door-3 is UP"});
    // The stop must be complete before the test body returns: reloaded is a local, destroyed
    // before TearDown runs, and the notifier's sender points to it.
    EXPECT_EQ(finish_in(10s), 0u);
    EXPECT_EQ(mail_.wait_for(1).size(), 1u);  // the first mailer got nothing more
}

}  // namespace
}  // namespace ostiar
