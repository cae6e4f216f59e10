/*
 * Tests the daily summary from its parts up to the policy that sends it: when it is due, how long
 * to wait, which text the facts give, and then one policy run over three days. Times are injected,
 * so the tests move the clock themselves. The policy run keeps one order of calls: daily() with
 * the present time, take_mail(), then mail_result() for the mail taken.
 */
#include "supervision/daily_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervision/notification_policy.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

// 2026-03-05 00:00:00 UTC; the injected local time is UTC + 1 h.
const core::UtcTime summary_midnight{std::chrono::seconds(1'772'668'800)};

std::tm zone_plus_one(core::UtcTime time) {
    // Shifting the seconds by an hour before gmtime_r gives local fields without using the
    // machine's zone. The zone's name stays GMT, which is why the expected mail says "11:02 GMT"
    // for 10:02 UTC.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time) + 1h);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

MailStyle summary_style() {
    return MailStyle{.detailed = false, .host = "gate", .local = zone_plus_one};
}

// A local time of 2026-03-05 (day 0) or a later day.
std::tm local_at(int day, int hour, int minute, int second = 0) {
    // Takes off the hour that zone_plus_one adds, so the arguments come out as local time: 07:00
    // on day 0 goes in as 06:00 UTC.
    return zone_plus_one(summary_midnight - 1h + std::chrono::days(day) + std::chrono::hours(hour) +
                         std::chrono::minutes(minute) + std::chrono::seconds(second));
}

struct Look {
    int day;
    int hour;
    int minute;
    bool due;
};

struct SummaryClockCase {
    std::string name;
    std::vector<Look> looks;  // in order; the first is the start
};

// The start decides the first day: from 06:00 the summary is due at 07:00, but from 09:00 that day
// counts as done and the next one is due. A late look still finds it, as at 07:05. After a gap
// from day 0 to day 3 there is one summary, not one for each day passed over.
const std::vector<SummaryClockCase> clock_cases{
    {"AStartBeforeTheTimeSendsThatDay", {{0, 6, 0, false}, {0, 6, 59, false}, {0, 7, 0, true}}},
    {"AStartAfterTheTimeWaitsForTheNextDay",
     {{0, 9, 0, false}, {0, 23, 59, false}, {1, 6, 59, false}, {1, 7, 0, true}}},
    {"OnceADayHoweverOftenItLooks",
     {{0, 1, 0, false}, {0, 7, 0, true}, {0, 7, 1, false}, {0, 20, 0, false}, {1, 7, 5, true}}},
    {"ADayItDidNotLookAtIsNotMadeUp", {{0, 1, 0, false}, {3, 8, 0, true}, {3, 9, 0, false}}},
};

class SummaryClockRule : public ::testing::TestWithParam<SummaryClockCase> {};

TEST_P(SummaryClockRule, IsDueOnTheLooksOfTheCase) {
    // One clock lasts through all looks of a case, because it carries what was already reported; a
    // new one for each look would forget that the day is done.
    SummaryClock clock;
    for (const Look& look : GetParam().looks) {
        EXPECT_EQ(summary_due(clock, local_at(look.day, look.hour, look.minute), {7, 0}), look.due)
            << "day " << look.day << " " << look.hour << ":" << look.minute;
    }
}

// The case's name becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SummaryClockRule, ::testing::ValuesIn(clock_cases),
                         [](const auto& test) { return test.param.name; });

TEST(SummaryClockRule, WaitsUntilTheTimeNextShows) {
    EXPECT_EQ(until_summary(local_at(0, 6, 59, 30), {7, 0}), 30s);
    // At 07:00:00 exactly the answer is a full day and not zero, so a wait begun at that moment
    // does not end at once.
    EXPECT_EQ(until_summary(local_at(0, 7, 0, 0), {7, 0}), 24h);
    EXPECT_EQ(until_summary(local_at(0, 7, 0, 1), {7, 0}), 24h - 1s);
    EXPECT_EQ(until_summary(local_at(0, 23, 30, 0), {0, 15}), 45min);
}

TEST(SummaryClockRule, LocalDaysCountAcrossMonthsAndYears) {
    EXPECT_EQ(local_day(local_at(0, 12, 0)) + 1, local_day(local_at(1, 12, 0)));
    EXPECT_EQ(local_day(local_at(0, 12, 0)) + 300, local_day(local_at(300, 12, 0)));
    EXPECT_EQ(local_day(local_at(0, 0, 0)), local_day(local_at(0, 23, 59)));
}

struct SummaryTextCase {
    std::string name;
    SummaryFacts facts;
    std::string subject;
    std::string body;
};

// The subject is also the body's first line, and it leaves out whatever is zero. Waiting
// notifications appear in the body alone. The list of failed names may be shorter than
// failed_count: one name with 41 failures gives "door-1 and 40 more".
const std::vector<SummaryTextCase> text_cases{
    {"AllWellIsOneLine",
     {.watched = 3},
     "ostiar daily summary: all 3 DCUs up",
     "ostiar daily summary: all 3 DCUs up\n\nSeen by: gate"},
    {"EachFactItsLine",
     {.watched = 300,
      .down = {{"door-17", summary_midnight + 10h + 2min}},
      .flapping = {"door-5"},
      .never_seen = {"door-9", "door-10"},
      .failed = {"door-3", "startup"},
      .failed_count = 2,
      .waiting = 1},
     "ostiar daily summary: 1 of 300 DCUs down, 1 flapping, 2 never seen, 2 notifications not "
     "sent",
     "ostiar daily summary: 1 of 300 DCUs down, 1 flapping, 2 never seen, 2 notifications not "
     "sent\n\nDown: door-17 (since 2026-03-05 11:02 GMT)\nFlapping: door-5\n"
     "Never seen: door-9, door-10\nNotifications not sent since the last summary: door-3, "
     "startup\nNotifications waiting: 1\n\nSeen by: gate"},
    {"FailuresPastTheNamesAreCounted",
     {.watched = 2, .failed = {"door-1"}, .failed_count = 41},
     "ostiar daily summary: 41 notifications not sent",
     "ostiar daily summary: 41 notifications not sent\n\n"
     "Notifications not sent since the last summary: door-1 and 40 more\n\nSeen by: gate"},
};

class SummaryText : public ::testing::TestWithParam<SummaryTextCase> {};

TEST_P(SummaryText, SaysTheFactsOfTheCase) {
    const Entry entry = summary_entry(GetParam().facts, summary_style());
    EXPECT_EQ(entry.kind, MailKind::DailySummary);
    EXPECT_EQ(entry.subject, GetParam().subject);
    EXPECT_EQ(entry.body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Table, SummaryText, ::testing::ValuesIn(text_cases),
                         [](const auto& test) { return test.param.name; });

// The rules with the summary on, on an injected clock: one mail at 07:00 local time with what is
// down, never seen and given up on since the last one, and nothing on a host that stands by.
TEST(DailySummaryRule, SendsOneMailADayOfWhatIsWrong) {
    PolicySettings settings;
    settings.summary_at = core::DayTime{7, 0};
    settings.give_up_after = 1h;
    // door-3 is left out of the summary's count, so the mail says "1 of 2". No change arrives for
    // door-2, so it is told as never seen.
    std::vector<WatchedDcu> dcus{{"door-1", true}, {"door-2", true}, {"door-3", false}};
    const core::MonotonicTime start{std::chrono::hours(3)};
    const core::UtcTime start_utc = summary_midnight + 4h;  // 05:00 local
    NotificationPolicy policy(settings, dcus, start, summary_style());
    auto utc_at = [&](core::MonotonicTime now) { return start_utc + (now - start); };

    dcu::DcuChange change{
        .id = "door-1", .kind = dcu::ChangeKind::Down, .at = start_utc, .at_monotonic = start};
    policy.notification({"ACU door-1 is DOWN", "ACU door-1 is DOWN", change}, start);
    policy.daily(utc_at(start), start);
    ASSERT_TRUE(policy.take_mail(start));
    policy.mail_result(false, start);  // tried until an hour has passed, then given up
    core::MonotonicTime now = start;
    while (!policy.idle()) {
        // Jumps straight to the next try. The deadline is read unchecked, so it must be set for as
        // long as the policy is not idle.
        now = *policy.next_deadline();
        policy.daily(utc_at(now), now);
        if (std::optional<Mail> mail = policy.take_mail(now)) {
            ASSERT_EQ(mail->subject, "ACU door-1 is DOWN") << "no summary before 07:00";
            policy.mail_result(false, now);
        }
    }
    // Taking these names does not remove them from the summary, which still lists door-1 below.
    ASSERT_EQ(policy.take_given_up(), std::vector<std::string>{"door-1"});
    EXPECT_TRUE(policy.idle());
    now = *policy.next_deadline();
    EXPECT_EQ(utc_at(now), summary_midnight + 6h);  // 07:00 local
    policy.daily(utc_at(now), now);
    const std::optional<Mail> summary = policy.take_mail(now);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->subject,
              "ostiar daily summary: 1 of 2 DCUs down, 1 never seen, 1 notification not sent");
    EXPECT_EQ(summary->body,
              "ostiar daily summary: 1 of 2 DCUs down, 1 never seen, 1 notification not sent\n\n"
              "Down: door-1 (since 2026-03-05 05:00 GMT)\nNever seen: door-2\n"
              "Notifications not sent since the last summary: door-1\n\nSeen by: gate");
    policy.mail_result(true, now);

    // The next day's tells only what is still wrong; a standby sends none.
    now += 24h;
    policy.daily(utc_at(now), now);
    const std::optional<Mail> next = policy.take_mail(now);
    ASSERT_TRUE(next);
    // The failed notification was told in the summary sent the day before, so it is gone here,
    // while the states of door-1 and door-2 are repeated.
    EXPECT_EQ(next->subject, "ostiar daily summary: 1 of 2 DCUs down, 1 never seen");
    policy.mail_result(true, now);
    policy.serving(false, now);
    now += 24h;
    policy.daily(utc_at(now), now);
    EXPECT_FALSE(policy.take_mail(now));
}

}  // namespace
}  // namespace ostiar
