#include "supervision/watchdog.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "received_notifications.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;
using namespace ostiar::supervision;

using namespace std::chrono_literals;

// A registry of the given DCUs built at the fake clock's time, with the log captured.
class WatchdogScan : public ::testing::Test {
  protected:
    void build(std::vector<std::string> ids) {
        SystemConfig config;
        for (auto& id : ids) {
            config.dcu_list.push_back({id, std::nullopt});
        }
        auto [sender, receiver] = make_channel<Notification>();
        receiver_.emplace(std::move(receiver));
        shared_ = std::make_shared<SharedRegistry>(get_dcu_config(config, fake_.clock()),
                                                   std::move(sender), master_only_snapshot({}));
    }

    void scan(std::chrono::seconds timeout) {
        scan_for_silent_dcus(*shared_, timeout, fake_.clock());
    }

    // A scan on a host of a pair, as host-b, serving the shared address or not.
    void scan_in_pair(std::chrono::seconds timeout, bool serving_shared) {
        scan_for_silent_dcus(
            *shared_, timeout, fake_.clock(),
            SharedAddressWatch{[serving_shared] { return serving_shared; }, "host-b"});
    }

    void heartbeat(const std::string& id) {
        record_heartbeat(shared_->registry.at(id), fake_.clock());
    }

    // at() throws for an unknown id, so a misspelt one fails the test instead of adding an entry.
    OnlineStatus status(const std::string& id) { return shared_->registry.at(id).dcu_status; }

    std::vector<std::string> notifications() { return testing::take_subjects(*receiver_); }

    // Also checks the level: a captured line that is not an error fails the test, whatever its
    // text.
    std::vector<std::string> error_messages() {
        std::vector<std::string> messages;
        for (auto& line : log_.take()) {
            EXPECT_EQ(line.level, spdlog::level::err);
            messages.push_back(std::move(line.text));
        }
        return messages;
    }

    testing::FakeClock fake_;
    SharedRegistryHandle shared_;
    // Optional because it can only be filled in build(), and so that a test can destroy it to play
    // a notifier that has gone.
    std::optional<Receiver<Notification>> receiver_;
    testing::LogCapture log_;
};

// The limit is strict: 90 s of silence against a timeout of 90 s leaves the DCU alone, and 90 s
// plus 1 ns marks it down. The single error line read at the end covers both scans.
TEST_F(WatchdogScan, ExactlyTheTimeoutIsNotOverdueOneNanosecondMoreIs) {
    build({"door-1"});
    fake_.advance(90s);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::NotSeen);
    EXPECT_TRUE(notifications().empty());

    fake_.advance(1ns);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::Down);
    EXPECT_EQ(notifications(), std::vector<std::string>{"ACU door-1 is DOWN"});
    EXPECT_EQ(error_messages(), std::vector<std::string>{"ACU door-1 is DOWN"});
}

// The first scan sees 91 s of silence and reports it. The second sees 391 s, but the DCU is
// already down, so nothing is added.
TEST_F(WatchdogScan, ADownDcuIsReportedOncePerOutage) {
    build({"door-1"});
    fake_.advance(91s);
    scan(90s);
    fake_.advance(300s);
    scan(90s);
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(error_messages().size(), 1u);
}

// door-1 is heard at 60 s. At 91 s it has been silent for 31 s and stays up, while door-2 has 91 s
// and goes down. At 151 s door-1 reaches 91 s as well, and door-2 is not reported again.
TEST_F(WatchdogScan, AnUpDcuThatFallsSilentGoesDown) {
    build({"door-1", "door-2"});
    fake_.advance(60s);
    auto& door1 = shared_->registry.at("door-1");
    door1.dcu_status = OnlineStatus::Up;  // as a heartbeat leaves it
    door1.last_seen = fake_.utc_now;
    // The timeout is measured on this clock; setting last_seen alone would leave door-1 as overdue
    // as door-2.
    door1.last_seen_monotonic = fake_.monotonic_now;
    fake_.advance(31s);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::Up);
    EXPECT_EQ(status("door-2"), OnlineStatus::Down);
    fake_.advance(60s);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::Down);
    EXPECT_EQ(notifications(),
              (std::vector<std::string>{"ACU door-2 is DOWN", "ACU door-1 is DOWN"}));
}

// The mail tells when the DCU was last heard and for how long it has been silent.
TEST_F(WatchdogScan, TheNotificationDescribesTheChange) {
    build({"door-1", "door-2"});
    fake_.advance(10s);
    ASSERT_TRUE(record_heartbeat(shared_->registry.at("door-1"), fake_.clock()));
    const UtcTime heard = fake_.utc_now;
    fake_.advance(91s);
    scan(90s);
    std::vector<DcuChange> changes;
    while (auto notification = receiver_->try_receive()) {
        changes.push_back(notification->change);
    }
    // The order in which one scan visits the DCUs is not under test; sorting by id fixes which
    // index is which.
    std::sort(changes.begin(), changes.end(),
              [](const DcuChange& a, const DcuChange& b) { return a.id < b.id; });
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].id, "door-1");
    EXPECT_EQ(changes[0].kind, ChangeKind::Down);
    EXPECT_EQ(changes[0].at, fake_.utc_now);
    EXPECT_EQ(changes[0].at_monotonic, fake_.monotonic_now);
    EXPECT_EQ(changes[0].last_heartbeat, heard);
    // door-1 was heard at 10 s and the scan runs at 101 s, which gives 91 s. door-2 was never
    // heard, so its silence runs from build() and is the full 101 s.
    EXPECT_EQ(changes[0].silent_or_away, 91s);
    EXPECT_EQ(changes[1].id, "door-2");
    EXPECT_EQ(changes[1].last_heartbeat, std::nullopt);  // never heard
    EXPECT_EQ(changes[1].silent_or_away, 101s);
}

TEST_F(WatchdogScan, SeveralOverdueDcusEachGetALineAndANotification) {
    build({"a", "b", "c"});
    fake_.advance(1s);
    scan(0s);
    auto sent = notifications();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"ACU a is DOWN", "ACU b is DOWN", "ACU c is DOWN"}));
    EXPECT_EQ(error_messages().size(), 3u);
}

// Without an advance the silence is 0, which is not more than a timeout of 0; one nanosecond is.
TEST_F(WatchdogScan, ZeroTimeoutSparesOnlyAHeartbeatInTheSameInstant) {
    build({"door-1"});
    scan(0s);
    EXPECT_EQ(status("door-1"), OnlineStatus::NotSeen);
    fake_.advance(1ns);
    scan(0s);
    EXPECT_EQ(status("door-1"), OnlineStatus::Down);
}

// The silence stays 10 s at the first scan and 91 s at the second, although the wall clock jumps a
// day ahead and then ends about a day before the start.
TEST_F(WatchdogScan, AWallClockStepChangesNothing) {
    build({"door-1"});
    fake_.utc_now += 24h;  // NTP steps the wall clock forward; no time has really passed
    fake_.advance(10s);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::NotSeen);
    fake_.utc_now -= 48h;  // and back past last_seen: a dead DCU is still found on time
    fake_.advance(81s);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::Down);
}

// With the receiver destroyed the send fails. The status and the first error line stand, and the
// failure adds a second line after it.
TEST_F(WatchdogScan, AGoneNotifierIsLoggedAndTheDcuStaysDown) {
    build({"door-1"});
    receiver_.reset();
    fake_.advance(91s);
    scan(90s);
    EXPECT_EQ(status("door-1"), OnlineStatus::Down);
    EXPECT_EQ(error_messages(),
              (std::vector<std::string>{"ACU door-1 is DOWN", "Cannot send email notification"}));
}

std::vector<std::string> watchdog_sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// door-1 and door-2 heard, door-9 never: all silent past the timeout in one scan. Serving a
// shared address, the two that were up are one event, after their own changes marked
// lost_together (tracked, not mailed); door-9, never heard, is a DOWN of its own.
TEST_F(WatchdogScan, DcusLostTogetherOnASharedAddressAreOneEvent) {
    const std::string event =
        "host-b lost all 2 DCUs at once: another host may be serving the address";
    const struct {
        bool serving_shared;
        std::vector<std::string> told_together;  // the changes marked lost_together
        std::vector<std::string> told_alone;     // the other notifications, texts
        std::vector<std::string> logged;
    } cases[] = {
        {true,
         {"door-1", "door-2"},
         {"ACU door-9 is DOWN", event},
         {"ACU door-1 is DOWN", "ACU door-2 is DOWN", "ACU door-9 is DOWN", event}},
        {false,
         {},
         {"ACU door-1 is DOWN", "ACU door-2 is DOWN", "ACU door-9 is DOWN"},
         {"ACU door-1 is DOWN", "ACU door-2 is DOWN", "ACU door-9 is DOWN"}},
    };
    for (const auto& expected : cases) {
        build({"door-1", "door-2", "door-9"});
        heartbeat("door-1");
        heartbeat("door-2");
        fake_.advance(11s);
        scan_in_pair(10s, expected.serving_shared);
        for (const char* id : {"door-1", "door-2", "door-9"}) {
            EXPECT_EQ(status(id), OnlineStatus::Down) << id;
        }
        std::vector<std::string> together;
        std::vector<std::string> alone;
        std::vector<std::string> order;
        while (auto notification = receiver_->try_receive()) {
            order.push_back(notification->subject);
            if (notification->change.lost_together) {
                EXPECT_EQ(notification->change.kind, ChangeKind::Down);
                together.push_back(notification->change.id);
            } else {
                alone.push_back(notification->subject);
            }
        }
        EXPECT_EQ(watchdog_sorted(together), expected.told_together) << expected.serving_shared;
        EXPECT_EQ(watchdog_sorted(alone), watchdog_sorted(expected.told_alone))
            << expected.serving_shared;
        if (expected.serving_shared) {
            EXPECT_EQ(order.back(), event);  // the changes reach the notifier before the event
        }
        EXPECT_EQ(watchdog_sorted(error_messages()), watchdog_sorted(expected.logged))
            << expected.serving_shared;
    }
}

// Heartbeats that stopped together lie up to an interval apart: a scan between the first and
// the last passing the timeout takes nobody down, and the next tells all as one event.
TEST_F(WatchdogScan, AScanBetweenTheSilencesWaitsForTheNext) {
    build({"door-1", "door-2", "door-3"});
    heartbeat("door-1");
    fake_.advance(3s);
    heartbeat("door-2");
    heartbeat("door-3");
    fake_.advance(8s);  // door-1 silent 11 s, the others 8 s
    scan_in_pair(10s, true);
    for (const char* id : {"door-1", "door-2", "door-3"}) {
        EXPECT_EQ(status(id), OnlineStatus::Up) << id;
    }
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(error_messages().empty());

    fake_.advance(30s);
    scan_in_pair(10s, true);
    const std::vector<std::string> told = notifications();
    ASSERT_EQ(told.size(), 4u);  // the three changes, not mailed, then the event
    EXPECT_EQ(told.back(),
              "host-b lost all 3 DCUs at once: another host may be serving the address");
    EXPECT_EQ(status("door-2"), OnlineStatus::Down);
}

// One door that dies while the others talk is its own DOWN, on a pair too.
TEST_F(WatchdogScan, OneDeadDoorOnASharedAddressIsItsOwnDown) {
    build({"door-1", "door-2", "door-3"});
    heartbeat("door-1");
    fake_.advance(9s);
    heartbeat("door-2");
    heartbeat("door-3");
    fake_.advance(2s);
    scan_in_pair(10s, true);
    EXPECT_EQ(notifications(), std::vector<std::string>{"ACU door-1 is DOWN"});
    EXPECT_EQ(status("door-2"), OnlineStatus::Up);
}

// An hour against a timeout of 0 would mark any DCU down, so an empty log shows that there was
// none to visit.
TEST_F(WatchdogScan, EmptyRegistryMarksNothing) {
    build({});
    fake_.advance(1h);
    scan(0s);
    EXPECT_TRUE(log_.take().empty());
}

}  // namespace
}  // namespace ostiar
