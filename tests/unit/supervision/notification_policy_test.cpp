/*
 * Checks which mails a `NotificationPolicy` makes of DCU changes, at which second and in which
 * words. Most rules are rows of the table `cases`: `play` feeds a row's steps to a policy in
 * simulated time, takes each mail that is due, answers it as sent or failed, and returns the mails
 * for comparison with the row. The tests after the table drive a policy by hand, to look at
 * counters, ids given up, reloads and deadlines. In both, a mail taken with `take_mail` is
 * answered through `mail_result` before the next one is taken. Times are seconds from one fixed
 * start, so no test has to wait for a real clock.
 */
#include "supervision/notification_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

// Second 0 of every case: 2026-03-05 10:00:00 UTC.
const core::UtcTime utc_zero{std::chrono::seconds(1'772'704'800)};
// Second 0 on the monotonic clock. It is deliberately not the clock's own zero: a time measured
// from the epoch instead of from here would be five hours off and show up in the expected seconds.
// `change_at` stamps a change on both clocks from the same second, so second 5 is 10:00:05 UTC and
// 5 h 5 s here.
const core::MonotonicTime monotonic_zero{std::chrono::hours(5)};

core::MonotonicTime mono(std::int64_t second) {
    return monotonic_zero + std::chrono::seconds(second);
}

// The inverse of `mono` for whole seconds. A fraction is cut off toward zero, so a time 7.5 s
// after the start reads as 7.
std::int64_t second_of(core::MonotonicTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time - monotonic_zero).count();
}

// The callback hands out UTC as if it were local time, so the times in the expected bodies don't
// depend on the time zone of the machine that runs the tests. The host name given here is the one
// expected in "Seen by: gate" and "ostiar on gate is serving".
MailStyle test_style(bool detailed) {
    return MailStyle{.detailed = detailed, .host = "gate", .local = [](core::UtcTime time) {
                         const std::time_t seconds = std::chrono::system_clock::to_time_t(
                             std::chrono::floor<std::chrono::seconds>(time));
                         // `gmtime_r` fills the caller's own struct rather than the static buffer
                         // that `gmtime` shares between calls.
                         std::tm tm{};
                         gmtime_r(&seconds, &tm);
                         return tm;
                     }};
}

// Serving and NotServing: this host gains or loses the service address.
enum class Event { Up, Down, Flush, Serving, NotServing };

// The steps of a case must be in ascending order of `at`, since `play` stops at the first one that
// lies in the future. `id` stays empty for the events that concern the host rather than a DCU.
struct Step {
    std::int64_t at;
    Event event;
    std::string id;
};

// A mail as `play` saw it: `at` is the second it was taken from the policy, not the second it was
// answered. Each try of a mail that fails gives its own entry.
struct Sent {
    std::int64_t at;
    std::string subject;
    std::optional<std::string> body;  // none: not checked

    // A missing body on either side matches any body. `play` always fills it in, so it is the
    // expected mail that decides whether the body is checked. This makes equality non-transitive:
    // it suits comparing expected with actual, not sorting or removing duplicates.
    bool operator==(const Sent& other) const {
        return at == other.at && subject == other.subject &&
               (!body || !other.body || *body == *other.body);
    }
    // Found by GoogleTest when a comparison fails, so the message shows second, subject and body;
    // "?" stands for a body that isn't checked.
    friend std::ostream& operator<<(std::ostream& out, const Sent& sent) {
        return out << "{" << sent.at << ", \"" << sent.subject << "\", \""
                   << sent.body.value_or("?") << "\"}";
    }
};

// One row of the table. The last three fields have defaults and are filled by position, so a row
// that sets `serving_at_start` must also spell out `mail_works_from` before it, which is why
// several rows end in 0, false.
struct PolicyCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    std::string name;
    PolicySettings settings;
    std::vector<WatchedDcu> dcus;
    std::vector<Step> steps;
    // The last second played, inclusive: a mail due exactly then is still taken. It also bounds
    // the rows where something would otherwise come due again and again, such as reminders.
    std::int64_t end;
    std::vector<Sent> mails;
    std::int64_t mail_works_from = 0;  // mails taken before this second fail
    // False starts the host without the service address. Changes then cause no mail, but their
    // state is remembered: in the takeover row door-4 goes DOWN at 0 unmailed, and the summary at
    // 160 still lists it as down.
    bool serving_at_start = true;
    // Changes pile up behind a mail in flight. With 59, door-1's mail is taken at 0 and answered
    // at 59; by then the changes of second 0 have waited 59 s and that of second 1 has waited 58
    // s, so they go out together as one mail at 59.
    std::int64_t mail_takes = 0;  // seconds from a mail's start until `mail` answers
};

// Makes the notification for a change at the given second. Pass Up or Down: any other event would
// be marked as Down. The two texts differ on purpose in their first word: a subject with "ACU" is
// the notification's own text passed on, while one the policy words itself, such as "DCU door-1 is
// still DOWN after 2 h", says "DCU".
dcu::Notification change_at(const std::string& id, Event event, std::int64_t second) {
    dcu::DcuChange change;
    change.id = id;
    change.kind = event == Event::Up ? dcu::ChangeKind::Up : dcu::ChangeKind::Down;
    change.at = utc_zero + std::chrono::seconds(second);
    change.at_monotonic = mono(second);
    // A DOWN comes 90 s after the last heartbeat, so one at 10:00:01 is expected with "last
    // heartbeat 09:58:31, silent 1 min 30 s".
    if (event == Event::Down) {
        change.last_heartbeat = change.at - 90s;
        change.silent_or_away = 90s;
    } else {
        // An UP gets no last heartbeat, hence "never" in the expected bodies, and has been away
        // since second 0: an UP at 160 reads "away 2 min 40 s".
        change.silent_or_away = std::chrono::seconds(second);
    }
    const std::string text =
        event == Event::Up ? fmt::format("DCU {} is UP", id) : fmt::format("ACU {} is DOWN", id);
    return dcu::Notification{text, text, change};
}

// Drives the policy as the notifier does: events at their times, and between them every
// deadline the policy asks for, taking each due mail when no other is in flight and answering it
// after the case's `mail_takes`.
std::vector<Sent> play(const PolicyCase& c) {
    // The detailed bodies are switched on by any rule being set, so rows with plain
    // `PolicySettings{}` expect the bare text and the others expect the details and the "Seen by"
    // line.
    NotificationPolicy policy(c.settings, c.dcus, mono(0), test_style(c.settings.any_rule()));
    // Comes before the first step, so a row that starts without the address has that state in
    // place even for a change at second 0.
    policy.serving(c.serving_at_start, mono(0));
    std::vector<Sent> sent;
    bool in_flight = false;
    std::int64_t taken_at = 0;  // of the mail in flight
    std::size_t next_step = 0;
    std::int64_t now = 0;
    // Each round handles one second in a fixed order: steps, then the answer to a mail in flight,
    // then new mails, then the jump to the next second at which something can happen. Nothing is
    // polled in between, so a deadline the policy fails to report shows up as a missing or late
    // mail.
    for (;;) {
        // All steps of a second reach the policy before any mail is taken in it. Four doors that
        // go DOWN at 0 are therefore all waiting when the first mail is asked for, and a change at
        // the very second a window closes is known before that window's mail is taken.
        for (; next_step < c.steps.size() && c.steps[next_step].at <= now; ++next_step) {
            const Step& step = c.steps[next_step];
            if (step.event == Event::Flush) {
                policy.flush(mono(now));
            } else if (step.event == Event::Serving || step.event == Event::NotServing) {
                policy.serving(step.event == Event::Serving, mono(now));
            } else {
                // The jump below never passes over a step, so with ordered steps the change
                // happens at the same second it is handed over. The delay between the two is
                // covered by a test of its own further down.
                policy.notification(change_at(step.id, step.event, step.at), mono(now));
            }
        }
        if (in_flight && taken_at + c.mail_takes <= now) {
            // Success depends on when the mail was taken, not on when it is answered: one taken
            // before `mail_works_from` fails even if its answer comes after that second.
            policy.mail_result(taken_at >= c.mail_works_from, mono(now));
            in_flight = false;
        }
        // Repeats because several mails can be due in one second, as after a flush, where the
        // summary and the held DOWN both go out at 10. It stops when the policy has nothing due,
        // or at once when a mail stays in flight.
        while (!in_flight) {
            std::optional<Mail> mail = policy.take_mail(mono(now));
            if (!mail) {
                break;
            }
            sent.push_back({now, mail->subject, mail->body});
            taken_at = now;
            // With `mail_takes` at 0 the answer is given right here, and the loop may take another
            // mail in the same second.
            in_flight = c.mail_takes > 0;
            if (!in_flight) {
                policy.mail_result(now >= c.mail_works_from, mono(now));
            }
        }
        std::optional<std::int64_t> next;
        auto consider = [&](std::int64_t at) { next = next ? std::min(*next, at) : at; };
        if (next_step < c.steps.size()) {
            consider(c.steps[next_step].at);
        }
        // While a mail is in flight the policy's deadline is left out, since no other mail could
        // be taken then. It is looked at again in the round that answers the mail.
        if (in_flight) {
            consider(taken_at + c.mail_takes);
        } else if (const auto deadline = policy.next_deadline()) {
            // A deadline at or before the present second would keep `now` where it is and the loop
            // would never end, so time moves on by at least one second.
            consider(std::max(second_of(*deadline), now + 1));
        }
        // Ends when nothing is left to wait for, or when the next event lies past the row's end. A
        // mail still in flight by then stays unanswered, but it is already in the list.
        if (!next || *next > c.end) {
            return sent;
        }
        now = *next;
    }
}

// A window opens with its first change and closes after the given seconds, however many changes
// join it. With 30, DOWNs at 0 and 29 go out together at 30; an UP at exactly 30 is no longer part
// of that window, but opens the next and goes out at 60.
PolicySettings grouped(std::int64_t seconds) {
    PolicySettings settings;
    settings.group = std::chrono::seconds(seconds);
    return settings;
}

// A DCU counts as flapping from the change that makes up the number within the period, and until
// it has kept one state for a whole period. With (4, 10) and a change each minute from 0 to 300,
// the fourth, at 180, brings the flapping mail; those at 240 and 300 bring none; and the end is
// told at 300 + 600 = 900.
PolicySettings flapping(unsigned changes, std::int64_t minutes) {
    PolicySettings settings;
    settings.flap_changes = changes;
    settings.flap_period = std::chrono::minutes(minutes);
    return settings;
}

// During the settle UPs are held back for one summary, while DOWNs are mailed as usual. With 120
// s, a DOWN at 100 is mailed at 100, the summary comes at 120, and an UP at 130 has its own mail.
// With a group of 30 s, DOWNs at 5 and 6 go out at 35. Gaining the address starts a settle again:
// at 100 with 60 s, the summary is due at 160.
PolicySettings settling(std::int64_t seconds, std::int64_t group = 0) {
    PolicySettings settings;
    settings.startup = std::chrono::seconds(seconds);
    settings.group = std::chrono::seconds(group);
    return settings;
}

// The ids are door-1 to door-`count` in that order, which is also the order in which the summaries
// name them. The flag turns on the notifications of the DCU.
std::vector<WatchedDcu> doors(int count) {
    std::vector<WatchedDcu> dcus;
    for (int i = 1; i <= count; ++i) {
        dcus.push_back({fmt::format("door-{}", i), true});
    }
    return dcus;
}

// The expected mails are complete: one too many, one missing or one a second off fails the row. In
// the wording, a DCU with several changes in one mail is counted once, under its last two states:
// DOWN, UP reads "DOWN and UP again", and DOWN, UP, DOWN reads "UP and DOWN again". A row with an
// empty list of mails checks that the policy stays silent up to its end.
const std::vector<PolicyCase> cases{
    {"WithoutSettingsEachChangeIsItsOwnMailAtOnce",
     PolicySettings{},
     doors(2),
     {{5, Event::Up, "door-1"}, {7, Event::Down, "door-2"}, {9, Event::Up, "door-2"}},
     100,
     {{5, "DCU door-1 is UP", "DCU door-1 is UP"},
      {7, "ACU door-2 is DOWN", "ACU door-2 is DOWN"},
      {9, "DCU door-2 is UP", "DCU door-2 is UP"}}},
    {"AWindowWithOneChangeSendsTheUsualSubjectLaterWithDetails",
     grouped(60),
     doors(1),
     {{5, Event::Up, "door-1"}},
     1000,
     {{65, "DCU door-1 is UP",
       "DCU door-1 is UP\n\nDCU: door-1\nChange: UP at 2026-03-05 10:00:05 GMT\n"
       "Last heartbeat: never\nAway for: 5 s\nSeen by: gate"}}},
    {"AWindowOfSeveralCountsThemAndListsDownFirst",
     grouped(60),
     doors(4),
     {{1, Event::Down, "door-3"},
      {2, Event::Up, "door-1"},
      {3, Event::Down, "door-2"},
      {4, Event::Down, "door-4"}},
     1000,
     {{61, "3 DCUs DOWN, 1 UP",
       "door-3: DOWN 10:00:01\n  last heartbeat 09:58:31, silent 1 min 30 s\n"
       "door-2: DOWN 10:00:03\n  last heartbeat 09:58:33, silent 1 min 30 s\n"
       "door-4: DOWN 10:00:04\n  last heartbeat 09:58:34, silent 1 min 30 s\n"
       "door-1: UP 10:00:02\n  last heartbeat never, away 2 s\n\nSeen by: gate"}}},
    {"ChangesOfOneDcuInAWindowCollapseToFirstAndLast",
     grouped(60),
     doors(3),
     {{131, Event::Down, "door-3"}, {160, Event::Up, "door-3"}},
     1000,
     {{191, "1 DCU DOWN and UP again",
       "door-3: DOWN 10:02:11, UP 10:02:40\n  last heartbeat never, away 2 min 40 s\n\n"
       "Seen by: gate"}}},
    {"ThreeChangesOfOneDcuCollapseAndSayHowMany",
     grouped(60),
     doors(1),
     {{0, Event::Down, "door-1"}, {10, Event::Up, "door-1"}, {20, Event::Down, "door-1"}},
     1000,
     {{60, "1 DCU UP and DOWN again", std::nullopt}}},
    {"AChangeAfterTheWindowClosedOpensTheNext",
     grouped(30),
     doors(2),
     {{0, Event::Down, "door-1"}, {29, Event::Down, "door-2"}, {30, Event::Up, "door-1"}},
     1000,
     {{30, "2 DCUs DOWN", std::nullopt}, {60, "DCU door-1 is UP", std::nullopt}}},
    {"AFlappingDcuIsMailedOnceThenAgainWhenItHasKeptOneStateForThePeriod",
     flapping(4, 10),
     doors(1),
     {{0, Event::Down, "door-1"},
      {60, Event::Up, "door-1"},
      {120, Event::Down, "door-1"},
      {180, Event::Up, "door-1"},
      {240, Event::Down, "door-1"},
      {300, Event::Up, "door-1"}},
     2000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {60, "DCU door-1 is UP", std::nullopt},
      {120, "ACU door-1 is DOWN", std::nullopt},
      {180, "DCU door-1 is flapping (4 changes in 10 minutes)", std::nullopt},
      {900, "DCU door-1 is UP again, no longer flapping", std::nullopt}}},
    {"AFlappingDcuThatStaysDownSaysSoWhenItStops",
     flapping(3, 5),
     doors(1),
     {{0, Event::Down, "door-1"},
      {10, Event::Up, "door-1"},
      {20, Event::Down, "door-1"},
      {30, Event::Up, "door-1"},
      {40, Event::Down, "door-1"}},
     2000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {10, "DCU door-1 is UP", std::nullopt},
      {20, "DCU door-1 is flapping (3 changes in 5 minutes)", std::nullopt},
      {340, "DCU door-1 is DOWN again, no longer flapping", std::nullopt}}},
    {"OneMinuteIsSingular",
     flapping(2, 1),
     doors(1),
     {{0, Event::Down, "door-1"}, {10, Event::Up, "door-1"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {10, "DCU door-1 is flapping (2 changes in 1 minute)", std::nullopt},
      {70, "DCU door-1 is UP again, no longer flapping", std::nullopt}}},
    {"ChangesSpreadWiderThanThePeriodDoNotFlap",
     flapping(3, 5),
     doors(1),
     {{0, Event::Down, "door-1"},
      {200, Event::Up, "door-1"},
      {400, Event::Down, "door-1"},
      {600, Event::Up, "door-1"}},
     2000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {200, "DCU door-1 is UP", std::nullopt},
      {400, "ACU door-1 is DOWN", std::nullopt},
      {600, "DCU door-1 is UP", std::nullopt}}},
    {"FlappingMailsJoinTheWindowWhenGrouping",
     [] {
         // The window opened at 0 closes at 30 with both DOWNs. The UP at 40 is door-1's second
         // change in five minutes, and its flapping mail waits for a window of its own until 70.
         // The flapping ends at 40 + 300 = 340, and that mail too waits 30 s, until 370.
         PolicySettings settings = flapping(2, 5);
         settings.group = 30s;
         return settings;
     }(),
     doors(2),
     {{0, Event::Down, "door-1"}, {5, Event::Down, "door-2"}, {40, Event::Up, "door-1"}},
     1000,
     {{30, "2 DCUs DOWN", std::nullopt},
      {70, "DCU door-1 is flapping (2 changes in 5 minutes)", std::nullopt},
      {370, "DCU door-1 is UP again, no longer flapping", std::nullopt}}},
    {"TheSettleSummarisesUpsAndMailsDownsAsUsual",
     settling(120),
     doors(5),
     {{1, Event::Up, "door-1"},
      {2, Event::Up, "door-2"},
      {3, Event::Up, "door-3"},
      {100, Event::Down, "door-4"},
      {130, Event::Up, "door-5"}},
     1000,
     {{100, "ACU door-4 is DOWN", std::nullopt},
      {120, "ostiar started: 3 of 5 DCUs up; not seen: door-5; down: door-4",
       "ostiar started: 3 of 5 DCUs up; not seen: door-5; down: door-4\n\nSeen by: gate"},
      {130, "DCU door-5 is UP", std::nullopt}}},
    {"AllUpAfterTheSettleIsOneMail",
     settling(60, 30),
     doors(300),
     [] {
         std::vector<Step> steps;
         for (int i = 1; i <= 300; ++i) {
             // Integer division puts door-1 to door-9 at second 0 and then ten doors at each
             // second, up to door-300 at 30. All are UP before the settle ends at 60. The summary
             // is expected at 60 and not at 90, so it does not wait for a grouping window.
             steps.push_back({i / 10, Event::Up, fmt::format("door-{}", i)});
         }
         return steps;
     }(),
     1000,
     {{60, "ostiar started: 300 of 300 DCUs up", std::nullopt}}},
    {"TheSummaryNamesTenAndCountsTheRest",
     settling(10),
     doors(15),
     {{1, Event::Up, "door-3"}},
     1000,
     {{10,
       "ostiar started: 1 of 15 DCUs up; not seen: door-1, door-2, door-4, door-5, door-6, "
       "door-7, door-8, door-9, door-10, door-11 and 4 more",
       std::nullopt}}},
    {"DownsDuringTheSettleAreGroupedWhenGrouping",
     settling(120, 30),
     doors(3),
     {{1, Event::Up, "door-1"}, {5, Event::Down, "door-2"}, {6, Event::Down, "door-3"}},
     1000,
     {{35, "2 DCUs DOWN", std::nullopt},
      {120, "ostiar started: 1 of 3 DCUs up; down: door-2, door-3", std::nullopt}}},
    {"ADcuWithNotificationsOffIsNeverMailedNorCounted",
     settling(10),
     {{"door-1", true}, {"door-2", false}},
     {{1, Event::Up, "door-1"},
      {2, Event::Up, "door-2"},
      {20, Event::Down, "door-2"},
      {30, Event::Down, "door-1"}},
     1000,
     {{10, "ostiar started: 1 of 1 DCUs up", std::nullopt},
      {30, "ACU door-1 is DOWN", std::nullopt}}},
    {"AFailedMailIsRetriedAfterOneTwoAndFiveMinutesThenEveryFive",
     PolicySettings{},
     doors(1),
     {{0, Event::Up, "door-1"}},
     100000,
     {{0, "DCU door-1 is UP", "DCU door-1 is UP"},
      {60, "DCU door-1 is UP", "DCU door-1 is UP"},
      {180, "DCU door-1 is UP", "DCU door-1 is UP"},
      {480, "DCU door-1 is UP", "DCU door-1 is UP"},
      {780, "DCU door-1 is UP", "DCU door-1 is UP"},
      {1080, "DCU door-1 is UP", "DCU door-1 is UP"}},
     1000},
    {"RetriesContinueEveryFiveMinutesAtMostUntilTheMailGoesThrough",
     PolicySettings{},
     doors(1),
     {{0, Event::Up, "door-1"}},
     100000,
     [] {
         // The first three tries, after waits of 60 s and then 120 s. The next wait is 300 s,
         // which leads to 480.
         std::vector<Sent> mails{{0, "DCU door-1 is UP", std::nullopt},
                                 {60, "DCU door-1 is UP", std::nullopt},
                                 {180, "DCU door-1 is UP", std::nullopt}};
         // From here the wait stays at 300 s. The try at 3780 is the last before second 4000 and
         // fails; the one at 4080 goes through, so nothing follows it although the row runs on to
         // 100000.
         for (std::int64_t at = 480; at <= 4080; at += 300) {
             mails.push_back({at, "DCU door-1 is UP", std::nullopt});
         }
         return mails;
     }(),
     4000},
    {"AFirstRetryLongerThanTheCapIsKeptAsTheLongestWait",
     [] {
         PolicySettings settings;
         // The usual schedule grows from one minute to a longest wait of five. A first wait of ten
         // minutes is neither cut down to five nor doubled: the tries come at 0, 600, 1200 and
         // 1800, and the last goes through because mail works from 1500.
         settings.first_retry = 600s;
         return settings;
     }(),
     doors(1),
     {{0, Event::Up, "door-1"}},
     100000,
     {{0, "DCU door-1 is UP", std::nullopt},
      {600, "DCU door-1 is UP", std::nullopt},
      {1200, "DCU door-1 is UP", std::nullopt},
      {1800, "DCU door-1 is UP", std::nullopt}},
     1500},
    {"RetriesOfSeveralGoOutAsOneMailWhenGrouping",
     grouped(10),
     doors(3),
     {{0, Event::Down, "door-1"}, {1, Event::Down, "door-2"}, {15, Event::Up, "door-3"}},
     1000,
     {{10, "2 DCUs DOWN", std::nullopt},
      {25, "2 DCUs DOWN, 1 UP", std::nullopt},
      {70, "2 DCUs DOWN, 1 UP", std::nullopt}},
     50},
    {"RetriesOfSeveralGoOutAsOneMailOnTheScheduleOfTheFirstFailure",
     PolicySettings{},
     doors(3),
     {{0, Event::Down, "door-1"}, {1, Event::Down, "door-2"}, {5, Event::Up, "door-3"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {1, "ACU door-2 is DOWN", std::nullopt},
      {5, "DCU door-3 is UP", std::nullopt},
      {60, "2 DCUs DOWN, 1 UP",
       "door-1: DOWN 10:00:00\ndoor-2: DOWN 10:00:01\ndoor-3: UP 10:00:05"}},
     50},
    {"RetriedChangesOfOneDcuCollapseToItsFirstAndLast",
     PolicySettings{},
     doors(1),
     {{0, Event::Down, "door-1"}, {2, Event::Up, "door-1"}, {4, Event::Down, "door-1"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {2, "1 DCU DOWN and UP again", "door-1: DOWN 10:00:00, UP 10:00:02"},
      {4, "1 DCU UP and DOWN again", std::nullopt},
      {60, "1 DCU UP and DOWN again", "door-1: DOWN 10:00:00, DOWN 10:00:04 (3 changes)"}},
     50},
    // With a rule on, any mail carries all that waits.
    {"AMailWhileRetriesWaitCarriesThem",
     flapping(3, 5),
     doors(2),
     {{0, Event::Down, "door-1"}, {20, Event::Down, "door-2"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt}, {20, "2 DCUs DOWN", std::nullopt}},
     10},
    // One mail per change: another DCU's retry keeps its own mail, sent once `mail` works again.
    {"OneMailPerChangeLeavesAnotherDcusRetryItsOwnMail",
     PolicySettings{},
     doors(2),
     {{0, Event::Down, "door-1"}, {20, Event::Down, "door-2"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {20, "ACU door-2 is DOWN", std::nullopt},
      {20, "ACU door-1 is DOWN", std::nullopt}},
     10},
    // ... but a DCU's own retry goes with its next change, which it could otherwise contradict.
    {"OneMailPerChangeCarriesTheRetryOfItsOwnDcu",
     PolicySettings{},
     doors(2),
     {{0, Event::Down, "door-1"}, {20, Event::Up, "door-1"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt}, {20, "1 DCU DOWN and UP again", std::nullopt}},
     10},
    // The MTA is back at second 15: the mail that declares the DCU flapping carries the UP held
    // from before, and nothing older follows it.
    {"AfterAnOutageTheFirstMailTellsTheCurrentStateAndNothingOlderFollows",
     flapping(3, 5),
     doors(1),
     {{0, Event::Down, "door-1"}, {10, Event::Up, "door-1"}, {20, Event::Down, "door-1"}},
     2000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {10, "1 DCU DOWN and UP again", std::nullopt},
      {20, "1 DCU flapping",
       "door-1: flapping (3 changes in 5 minutes)\n  before: DOWN 10:00:00, UP 10:00:10\n\n"
       "Seen by: gate"},
      {320, "DCU door-1 is DOWN again, no longer flapping", std::nullopt}},
     15},
    // The MTA is back only after the DCU has settled: one mail, its state now and its story.
    {"AMailHeldThroughFlappingTellsWhereItEnded",
     flapping(3, 5),
     doors(1),
     {{0, Event::Down, "door-1"}, {10, Event::Up, "door-1"}, {20, Event::Down, "door-1"}},
     2000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {10, "1 DCU DOWN and UP again", std::nullopt},
      {20, "1 DCU flapping", std::nullopt},
      {60, "1 DCU flapping", std::nullopt},
      {180, "1 DCU flapping", std::nullopt},
      {320, "1 DCU no longer flapping",
       "door-1: DOWN again, no longer flapping\n"
       "  before: DOWN 10:00:00, UP 10:00:10; flapping from 10:00:20\n\nSeen by: gate"}},
     300},
    {"ASlowMailSendsWhatWaitedPastTheLimitAsOneMail",
     PolicySettings{},
     doors(5),
     {{0, Event::Down, "door-1"},
      {0, Event::Down, "door-2"},
      {0, Event::Down, "door-3"},
      {0, Event::Down, "door-4"},
      {1, Event::Up, "door-5"}},
     1000,
     {{0, "ACU door-1 is DOWN", "ACU door-1 is DOWN"},
      {59, "3 DCUs DOWN, 1 UP",
       "door-2: DOWN 10:00:00\ndoor-3: DOWN 10:00:00\ndoor-4: DOWN 10:00:00\ndoor-5: UP 10:00:01"}},
     0,
     true,
     59},
    {"AMailThatKeepsUpSendsEachChangeAloneUntilOneHasWaitedPastTheLimit",
     PolicySettings{},
     doors(8),
     [] {
         // All eight doors go DOWN at second 0 and each mail takes 2 s, so door-1 to door-6 are
         // mailed alone at 0, 2, 4, 6, 8 and 10. At 12 the remaining two have waited longer than
         // 10 s and share a mail.
         std::vector<Step> steps;
         for (int i = 1; i <= 8; ++i) {
             steps.push_back({0, Event::Down, fmt::format("door-{}", i)});
         }
         return steps;
     }(),
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {2, "ACU door-2 is DOWN", std::nullopt},
      {4, "ACU door-3 is DOWN", std::nullopt},
      {6, "ACU door-4 is DOWN", std::nullopt},
      {8, "ACU door-5 is DOWN", std::nullopt},
      {10, "ACU door-6 is DOWN", std::nullopt},  // waited 10 s: not past the limit
      {12, "2 DCUs DOWN", "door-7: DOWN 10:00:00\ndoor-8: DOWN 10:00:00"}},
     0,
     true,
     2},
    {"ASlowMailMergesWaitingWindowsAndCollapsesTheirDcus",
     grouped(10),
     doors(3),
     {{0, Event::Down, "door-1"},
      {15, Event::Down, "door-2"},
      {30, Event::Up, "door-2"},
      {45, Event::Down, "door-3"}},
     1000,
     {{10, "ACU door-1 is DOWN", std::nullopt},
      {69, "1 DCU DOWN, 1 DOWN and UP again", std::nullopt}},
     0,
     true,
     59},
    {"AScaledFirstRetryScalesTheWholeSchedule",
     [] {
         PolicySettings settings;
         // The default waits of 1, 2 and 5 minutes keep their proportions: from 2 s they become 2,
         // 4 and 10 s, which gives tries at 2, 6 and 16. The last one goes through, as mail works
         // from 10.
         settings.first_retry = 2s;
         return settings;
     }(),
     doors(1),
     {{0, Event::Down, "door-1"}},
     1000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {2, "ACU door-1 is DOWN", std::nullopt},
      {6, "ACU door-1 is DOWN", std::nullopt},
      {16, "ACU door-1 is DOWN", std::nullopt}},
     10},
    {"TheStopSendsWhatAWindowAndTheSettleHoldAtOnce",
     settling(600, 60),
     doors(2),
     {{1, Event::Up, "door-1"},
      {5, Event::Down, "door-2"},
      {10, Event::Flush, ""},
      {11, Event::Down, "door-1"}},
     1000,
     {{10, "ostiar started: 1 of 2 DCUs up; down: door-2", std::nullopt},
      {10, "ACU door-2 is DOWN", std::nullopt},
      {11, "ACU door-1 is DOWN", std::nullopt}}},
    {"AHostThatStartsWithoutTheAddressMailsNothingNotEvenDownsOfDcusNeverSeen",
     settling(60),
     doors(2),
     {{1, Event::Up, "door-1"}, {90, Event::Down, "door-1"}, {90, Event::Down, "door-2"}},
     1000,
     {},
     0,
     false},
    {"WithoutTheSettleAHostWithoutTheAddressStillMailsNothing",
     grouped(30),
     doors(2),
     {{1, Event::Down, "door-2"}, {2, Event::Up, "door-1"}},
     1000,
     {},
     0,
     false},
    {"ATakeoverIsOneSummaryNamingTheHostAndWhatIsMissing",
     settling(60),
     doors(4),
     {{0, Event::Down, "door-4"},
      {100, Event::Serving, ""},
      {101, Event::Up, "door-1"},
      {102, Event::Up, "door-2"},
      {150, Event::Down, "door-2"},
      {170, Event::Up, "door-3"}},
     1000,
     {{150, "ACU door-2 is DOWN", std::nullopt},
      {160, "ostiar on gate is serving: 1 of 4 DCUs up; not seen: door-3; down: door-2, door-4",
       "ostiar on gate is serving: 1 of 4 DCUs up; not seen: door-3; down: door-2, door-4\n\n"
       "Seen by: gate"},
      {170, "DCU door-3 is UP", std::nullopt}},
     0,
     false},
    {"ATakeoverWithoutTheSettleMailsEachChangeAsUsual",
     PolicySettings{},
     doors(2),
     {{5, Event::Up, "door-1"}, {10, Event::Serving, ""}, {11, Event::Up, "door-2"}},
     1000,
     {{11, "DCU door-2 is UP", "DCU door-2 is UP"}},
     0,
     false},
    {"LosingTheAddressLogsTheMovedDcusDownWithoutMailAndDropsTheSummary",
     settling(60),
     doors(2),
     {{1, Event::Up, "door-1"},
      {30, Event::NotServing, ""},
      {100, Event::Down, "door-1"},
      {100, Event::Down, "door-2"}},
     1000,
     {}},
    {"ChangesHeldBeforeTheAddressLeftAreStillSent",
     grouped(60),
     doors(2),
     {{1, Event::Down, "door-1"}, {30, Event::NotServing, ""}, {40, Event::Down, "door-2"}},
     1000,
     {{61, "ACU door-1 is DOWN", std::nullopt}}},
    {"TheAddressBackAfterATimeAwayIsATakeoverWithItsSummary",
     settling(20),
     doors(2),
     {{1, Event::Up, "door-1"},
      {2, Event::Up, "door-2"},
      {30, Event::NotServing, ""},
      {60, Event::Down, "door-1"},
      {60, Event::Down, "door-2"},
      {200, Event::Serving, ""},
      {201, Event::Up, "door-1"},
      {202, Event::Up, "door-2"}},
     1000,
     {{20, "ostiar started: 2 of 2 DCUs up", std::nullopt},
      {220, "ostiar on gate is serving: 2 of 2 DCUs up", std::nullopt}}},
    {"ADcuStillDownIsRemindedEveryPeriodTogetherWithThoseDueSoonAfter",
     [] {
         PolicySettings settings;
         // At 3600 door-1 is due, and door-2, due only at 4200, is taken along after 50 min.
         // Door-3, due at 5600, is too far off and gets its own mail. Having been told at 3600,
         // door-2 would next be due at 7200, but it is UP from 7000, so door-1 is named alone
         // then.
         settings.remind = 1h;
         return settings;
     }(),
     doors(3),
     {{0, Event::Down, "door-1"},
      {600, Event::Down, "door-2"},
      {2000, Event::Down, "door-3"},
      {7000, Event::Up, "door-2"}},
     8000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {600, "ACU door-2 is DOWN", std::nullopt},
      {2000, "ACU door-3 is DOWN", std::nullopt},
      {3600, "2 DCUs still DOWN", "door-1: still DOWN after 1 h\ndoor-2: still DOWN after 50 min"},
      {5600, "DCU door-3 is still DOWN after 1 h", "DCU door-3 is still DOWN after 1 h"},
      {7000, "DCU door-2 is UP", std::nullopt},
      {7200, "DCU door-1 is still DOWN after 2 h", std::nullopt}}},
    {"RemindersPauseWithoutTheAddressAndASummaryCountsAsOne",
     [] {
         PolicySettings settings = settling(1000);
         // The reminder due at 7200 falls in the time without the address, from 4000 to 7300, and
         // is not sent late at 7300: the summary at 8300 already names door-1 as down. The next
         // one comes at 10800, so the reminders stay on whole hours from the DOWN at 0, whatever
         // the pause or the summary.
         settings.remind = 1h;
         return settings;
     }(),
     doors(2),
     {{0, Event::Down, "door-1"}, {4000, Event::NotServing, ""}, {7300, Event::Serving, ""}},
     11000,
     {{0, "ACU door-1 is DOWN", std::nullopt},
      {1000, "ostiar started: 0 of 2 DCUs up; not seen: door-2; down: door-1", std::nullopt},
      {3600, "DCU door-1 is still DOWN after 1 h", std::nullopt},
      {8300, "ostiar on gate is serving: 0 of 2 DCUs up; not seen: door-2; down: door-1",
       std::nullopt},
      {10800, "DCU door-1 is still DOWN after 3 h", std::nullopt}}},
    {"AFlappingCountDoesNotGrowWhileNotServing",
     flapping(3, 10),
     doors(1),
     {{0, Event::NotServing, ""},
      {10, Event::Up, "door-1"},
      {20, Event::Down, "door-1"},
      {30, Event::Serving, ""},
      {40, Event::Up, "door-1"}},
     2000,
     {{40, "DCU door-1 is UP", std::nullopt}}},
};

// Makes each row a test of its own, so one failing row doesn't hide the others and can be run by
// its name.
class NotificationRules : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(NotificationRules, ProduceTheMailsOfTheCase) {
    // Compares number, order, second and subject of the mails, and the body where the row gives
    // one.
    EXPECT_EQ(play(GetParam()), GetParam().mails);
}

INSTANTIATE_TEST_SUITE_P(Table, NotificationRules, ::testing::ValuesIn(cases),
                         [](const auto& test) { return test.param.name; });

TEST(NotificationPolicy, GivesUpAfterADayAndNamesWhatItGaveUp) {
    NotificationPolicy policy(PolicySettings{}, doors(2), mono(0), test_style(false));
    policy.notification(change_at("door-2", Event::Down, 0), mono(0));
    std::int64_t now = 0;
    int attempts = 0;
    // Each round jumps straight to the next deadline, where a mail has to be due; if none were,
    // the loop would end early and the count of attempts below would be off.
    while (policy.take_mail(mono(now))) {
        ++attempts;
        policy.mail_result(false, mono(now));
        // Nothing may be given up before a full day of 86400 s has passed.
        EXPECT_TRUE(policy.take_given_up().empty() || now >= 86400);
        // The way out once the policy has given up: with nothing waiting there is no deadline, and
        // the optional below must not be read when it is empty.
        if (!policy.next_deadline()) {
            break;
        }
        now = second_of(*policy.next_deadline());
    }
    EXPECT_GE(now, 86400);
    // The tries at 0, 60 and 180 are three; from 480 on, every 300 s, there are 288 up to 86580,
    // the first at or past 86400. It is the failure of that last try that makes the policy give
    // up.
    EXPECT_EQ(attempts, 291);  // 0, 1, 3, 8 minutes, then every 5 until a day has passed
    EXPECT_TRUE(policy.idle());
    EXPECT_EQ(policy.counts().not_sent, 1u);
}

// A `mail` that always fails under a steady stream of changes: each change is tried once as it
// comes, carrying all that waits, and the retries keep one schedule that only their own due
// tries move on.
TEST(NotificationPolicy, RetriesUnderAStreamOfFailuresFollowOneSchedule) {
    PolicySettings settings;
    // A first wait of one second brings the schedule to its longest wait, 30 s, within the two
    // minutes that are played.
    settings.first_retry = 1s;
    NotificationPolicy policy(settings, doors(50), mono(0), test_style(false));
    std::vector<std::pair<std::int64_t, std::string>> mails;
    std::size_t most_waiting = 0;
    for (std::int64_t now = 0; now <= 120; ++now) {
        if (now < 50) {
            const std::string id = fmt::format("door-{}", now + 1);
            policy.notification(change_at(id, Event::Down, now), mono(now));
        }
        // Ends although each mail fails at once, because what failed waits for its next due time
        // and isn't offered again in the same second.
        while (std::optional<Mail> mail = policy.take_mail(mono(now))) {
            mails.emplace_back(now, mail->subject);
            policy.mail_result(false, mono(now));
        }
        // Read after the failures of the second, so it counts what is held for a retry.
        most_waiting = std::max(most_waiting, policy.waiting());
    }
    std::vector<std::pair<std::int64_t, std::string>> retries;
    for (const auto& mail : mails) {
        // A change tried alone has the text from `change_at`, which for a DOWN begins with "ACU ".
        // A retry carries at least two doors from second 1 on, so its subject begins with their
        // number.
        if (!mail.second.starts_with("ACU ")) {
            retries.push_back(mail);
        }
    }
    // After 1, 2, 5, 10 and 30 times the first retry from the first failure, then every 30.
    EXPECT_EQ(retries, (std::vector<std::pair<std::int64_t, std::string>>{{1, "2 DCUs DOWN"},
                                                                          {3, "4 DCUs DOWN"},
                                                                          {8, "9 DCUs DOWN"},
                                                                          {18, "19 DCUs DOWN"},
                                                                          {48, "49 DCUs DOWN"},
                                                                          {78, "50 DCUs DOWN"},
                                                                          {108, "50 DCUs DOWN"}}));
    // Of the 50 changes, 45 were tried alone and 5 went with a retry that was due as they came.
    EXPECT_EQ(mails.size(), 45u + retries.size());
    // All 50 changes are still held at the end of the stream: none was dropped, and none was
    // counted twice for being tried again.
    EXPECT_EQ(most_waiting, 50u);
}

// A door that went down while someone works at it, or with all the others (another host serves
// them now), is not mailed, and neither reminded of: the reminders are for doors told DOWN.
TEST(NotificationPolicy, ADoorDownInMaintenanceOrLostWithTheOthersGetsNoReminder) {
    PolicySettings settings;
    settings.remind = 1h;
    NotificationPolicy policy(settings, doors(3), mono(0), test_style(false));
    dcu::Notification worked_on = change_at("door-1", Event::Down, 0);
    // The flag sits on the change inside the notification, so the helper's result is altered
    // before it is handed over.
    worked_on.change.in_maintenance = true;
    policy.notification(worked_on, mono(0));
    dcu::Notification moved = change_at("door-3", Event::Down, 0);
    moved.change.lost_together = true;
    policy.notification(moved, mono(0));
    policy.notification(change_at("door-2", Event::Down, 10), mono(10));
    std::vector<std::pair<std::int64_t, std::string>> mails;
    // Starts at 10 and goes by whole minutes so that it lands exactly on 3610 and 7210, one and
    // two hours after door-2's DOWN. The third reminder would be due at 10810, just after the loop
    // ends at 10800.
    for (std::int64_t now = 10; now <= 3 * 3600; now += 60) {
        while (std::optional<Mail> mail = policy.take_mail(mono(now))) {
            mails.emplace_back(now, mail->subject);
            policy.mail_result(true, mono(now));
        }
    }
    // Door-1 and door-3 would appear here, in the first mail or in a reminder, if their flags were
    // ignored.
    EXPECT_EQ(mails, (std::vector<std::pair<std::int64_t, std::string>>{
                         {10, "ACU door-2 is DOWN"},
                         {3610, "DCU door-2 is still DOWN after 1 h"},
                         {7210, "DCU door-2 is still DOWN after 2 h"}}));
}

// The notifier takes changes from the channel only between mails: behind a slow mail they have
// waited since they happened, not since they were taken.
TEST(NotificationPolicy, AChangeThatWaitedInTheChannelCountsItsWaitFromTheChange) {
    NotificationPolicy policy(PolicySettings{}, doors(3), mono(0), test_style(false));
    policy.notification(change_at("door-1", Event::Down, 0), mono(0));
    ASSERT_TRUE(policy.take_mail(mono(0)));
    policy.mail_result(true, mono(59));
    // Both changes happened at 1 but are handed over at 59. Counted from the change they have
    // waited 58 s, past the 10 s limit, and are merged; counted from the handover they would have
    // waited 0 s, and the mail would be door-2's alone.
    policy.notification(change_at("door-2", Event::Down, 1), mono(59));
    policy.notification(change_at("door-3", Event::Down, 1), mono(59));
    const std::optional<Mail> mail = policy.take_mail(mono(59));
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "2 DCUs DOWN");
}

// Retries that went out early, with a mail that had waited too long, start the schedule afresh
// once that mail goes through.
TEST(NotificationPolicy, RetriesSentWithALateMailStartTheirScheduleAgain) {
    NotificationPolicy policy(PolicySettings{}, doors(3), mono(0), test_style(false));
    policy.notification(change_at("door-1", Event::Down, 0), mono(0));
    ASSERT_TRUE(policy.take_mail(mono(0)));
    policy.notification(change_at("door-2", Event::Down, 1), mono(1));
    policy.mail_result(false, mono(60));  // a run that hung for its whole time limit
    // Door-2 has waited 59 s behind the hung mail, so its own mail is late and takes all that
    // waits with it, including door-1, which failed in this same second and isn't due for a retry
    // yet.
    const std::optional<Mail> late = policy.take_mail(mono(60));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->subject, "2 DCUs DOWN");
    policy.mail_result(true, mono(61));
    EXPECT_TRUE(policy.idle());
    policy.notification(change_at("door-3", Event::Down, 100), mono(100));
    ASSERT_TRUE(policy.take_mail(mono(100)));
    // This failure has to start from the first wait, 100 + 60 = 160. Had the failure at 60 still
    // counted, the second wait of 120 s would apply and the deadline would be 220.
    policy.mail_result(false, mono(100));
    EXPECT_EQ(policy.next_deadline(), mono(160));  // the first step again, not the second
}

// A whole large site going DOWN behind a slow mail, without rules: the one late mail of all that
// waits is made in time linear in what waits. (Merged one waiting mail after another, each
// merge indexing all merged before it, 20,000 took some 30 s, with the notifier's lock held.)
TEST(NotificationPolicy, ALateMailOfAWholeLargeSiteIsMadeAtOnce) {
    const int count = 20'000;
    NotificationPolicy policy(PolicySettings{}, doors(count), mono(0), test_style(false));
    for (int i = 1; i <= count; ++i) {
        policy.notification(change_at(fmt::format("door-{}", i), Event::Down, 0), mono(0));
    }
    // Only the making of the mail is timed, not the handing over of the changes. At second 11 the
    // changes of second 0 are just past the 10 s limit, so all 20,000 are merged in this one call.
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Mail> mail = policy.take_mail(mono(11));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "20000 DCUs DOWN");
    EXPECT_LT(took, 3s);
}

TEST(NotificationPolicy, TheRetriesHoldAtMostTheirLimitAndCountWhatTheyGiveUp) {
    const std::size_t over = 3;
    // With grouping, one mail carries all the changes when the window closes at 10. Its failure
    // thus brings `retry_limit` + 3 changes into the retries at once, which puts them over the
    // limit by exactly three.
    NotificationPolicy policy(grouped(10), doors(static_cast<int>(retry_limit + over)), mono(0),
                              test_style(true));
    for (std::size_t i = 1; i <= retry_limit + over; ++i) {
        policy.notification(change_at(fmt::format("door-{}", i), Event::Down, 0), mono(0));
    }
    ASSERT_TRUE(policy.take_mail(mono(10)));
    policy.mail_result(false, mono(10));
    // All changes have the same time, so the oldest are those handed over first.
    EXPECT_EQ(policy.take_given_up(),
              (std::vector<std::string>{"door-1", "door-2", "door-3"}));  // the oldest
    EXPECT_EQ(policy.counts().not_sent, over);
    EXPECT_EQ(policy.waiting(), retry_limit);
}

TEST(NotificationPolicy, AFailureDuringTheStopIsGivenUpAtOnceAndNamed) {
    NotificationPolicy policy(grouped(60), doors(3), mono(0), test_style(true));
    policy.notification(change_at("door-1", Event::Down, 1), mono(1));
    policy.notification(change_at("door-3", Event::Down, 2), mono(2));
    // Changes held in an open window are named as waiting too, not just those that failed.
    EXPECT_EQ(policy.waiting_ids(), (std::vector<std::string>{"door-1", "door-3"}));
    // Closes the window at once, long before it is due at 61, and marks the stop: from here a
    // failed mail is not kept for a retry.
    policy.flush(mono(3));
    ASSERT_TRUE(policy.take_mail(mono(3)));
    policy.mail_result(false, mono(4));
    // Both doors were in the one mail that failed, and each is named, in the order of their
    // changes.
    EXPECT_EQ(policy.take_given_up(), (std::vector<std::string>{"door-1", "door-3"}));
    EXPECT_TRUE(policy.idle());
}

// Each change below is meant to fall under one reason only, so each counter must end at exactly 1;
// a change counted under two reasons would raise a second counter.
TEST(NotificationPolicy, CountsWhatItDidNotMailAndWhy) {
    PolicySettings settings = flapping(2, 5);
    settings.startup = 100s;
    NotificationPolicy policy(settings, {{"door-1", true}, {"door-2", false}, {"door-3", true}},
                              mono(0), test_style(true));
    policy.notification(change_at("door-2", Event::Up, 1), mono(1));  // notifications off
    policy.notification(change_at("door-3", Event::Up, 2), mono(2));  // settling
    policy.notification(change_at("door-1", Event::Down, 3), mono(3));
    // The second change within five minutes starts the flapping. It has its own mail and log line,
    // so it isn't counted as not mailed; only the change after it is.
    policy.notification(change_at("door-1", Event::Up, 4), mono(4));    // starts flapping
    policy.notification(change_at("door-1", Event::Down, 5), mono(5));  // flapping
    policy.serving(false, mono(6));
    policy.notification(change_at("door-3", Event::Down, 7), mono(7));  // not serving
    // Losing the address at 6 does not end the flapping of door-1.
    EXPECT_EQ(policy.flapping_ids(), std::vector<std::string>{"door-1"});
    EXPECT_EQ(policy.take_log_lines(),
              std::vector<std::string>{"DCU door-1 is flapping (2 changes in 5 minutes)"});
    const auto& not_mailed = policy.counts().not_mailed;
    EXPECT_EQ(not_mailed[static_cast<std::size_t>(NotMailed::NotifyOff)], 1u);
    EXPECT_EQ(not_mailed[static_cast<std::size_t>(NotMailed::Startup)], 1u);
    EXPECT_EQ(not_mailed[static_cast<std::size_t>(NotMailed::Flapping)], 1u);
    EXPECT_EQ(not_mailed[static_cast<std::size_t>(NotMailed::NotServing)], 1u);
}

TEST(NotificationPolicy, WaitingCountsWhatIsHeldAndItsAge) {
    NotificationPolicy policy(grouped(60), doors(2), mono(0), test_style(true));
    EXPECT_EQ(policy.waiting(), 0u);
    EXPECT_FALSE(policy.oldest_waiting());
    policy.notification(change_at("door-1", Event::Down, 7), mono(7));
    policy.notification(change_at("door-2", Event::Down, 9), mono(9));
    EXPECT_EQ(policy.waiting(), 2u);
    EXPECT_EQ(policy.oldest_waiting(), mono(7));
    // The window opened at 7, with the first change, and is due at 67, so at 60 there is nothing
    // to take even though changes wait.
    EXPECT_FALSE(policy.take_mail(mono(60)));
    ASSERT_TRUE(policy.take_mail(mono(67)));
    EXPECT_EQ(policy.waiting(), 2u);  // in flight still counts
    policy.mail_result(true, mono(68));
    EXPECT_EQ(policy.waiting(), 0u);
    // Counts changes, not mails: the single mail above carried two.
    EXPECT_EQ(policy.counts().mailed[static_cast<std::size_t>(MailKind::Change)], 2u);
}

// A reload between changes: the rules and DCUs it brings apply from the next notification, a
// DCU that stays keeps its flapping, and what already waits is sent as it was.
TEST(NotificationPolicy, AReconfigurationAppliesToTheNextChangesAndKeepsWhatWaits) {
    // Sets up three things at the moment of the reload: a mail in flight, a flapping DCU, and
    // mails that wait.
    NotificationPolicy policy(flapping(2, 5), doors(3), mono(0), test_style(true));
    policy.notification(change_at("door-1", Event::Down, 1), mono(1));
    policy.notification(change_at("door-1", Event::Up, 2), mono(2));  // starts flapping
    policy.notification(change_at("door-3", Event::Down, 3), mono(3));
    ASSERT_TRUE(policy.take_mail(mono(3)));  // door-1 DOWN in flight; the rest waits

    PolicySettings reloaded = flapping(2, 5);
    reloaded.group = 60s;
    // door-2 is gone, door-4 is new, door-3 has its notifications turned off.
    policy.reconfigure(reloaded, {{"door-1", true}, {"door-3", false}, {"door-4", true}},
                       test_style(true));
    // Answers the mail taken before the reload, which must still be matched to its change although
    // the list of DCUs is now another one.
    policy.mail_result(true, mono(4));

    EXPECT_EQ(policy.flapping_ids(), std::vector<std::string>{"door-1"});
    policy.notification(change_at("door-1", Event::Down, 5), mono(5));  // still flapping
    policy.notification(change_at("door-3", Event::Up, 6), mono(6));    // notify off now
    policy.notification(change_at("door-4", Event::Down, 7), mono(7));  // opens a window
    std::vector<std::string> subjects;
    // Runs past 67, when door-4's window of 60 s closes, but stops well before 305, when door-1
    // would have been quiet for five minutes and a mail about the end of its flapping would be
    // due.
    for (std::int64_t now = 4; now <= 100; ++now) {
        while (std::optional<Mail> mail = policy.take_mail(mono(now))) {
            subjects.push_back(mail->subject);
            policy.mail_result(true, mono(now));
        }
    }
    // Door-3's DOWN is sent although its notifications are off by now, because it was waiting
    // before the reload; its UP at 6 came after and is counted as `NotifyOff`. Grouping holds back
    // door-4 alone, the change that came under the new rule.
    EXPECT_EQ(subjects, (std::vector<std::string>{"DCU door-1 is flapping (2 changes in 5 minutes)",
                                                  "ACU door-3 is DOWN", "ACU door-4 is DOWN"}));
    const auto& not_mailed = policy.counts().not_mailed;
    EXPECT_EQ(not_mailed[static_cast<std::size_t>(NotMailed::NotifyOff)], 1u);
    EXPECT_EQ(not_mailed[static_cast<std::size_t>(NotMailed::Flapping)], 1u);
}

TEST(NotificationPolicy, AReconfigurationWithoutTheFlappingRuleEndsFlapping) {
    NotificationPolicy policy(flapping(2, 5), doors(1), mono(0), test_style(true));
    policy.notification(change_at("door-1", Event::Down, 1), mono(1));
    policy.notification(change_at("door-1", Event::Up, 2), mono(2));
    EXPECT_EQ(policy.flapping_ids(), std::vector<std::string>{"door-1"});
    // Without the rule there is no period after which the flapping could end, so the reload itself
    // has to end it.
    policy.reconfigure(PolicySettings{}, doors(1), test_style(false));
    EXPECT_TRUE(policy.flapping_ids().empty());
}

// A reload that drops and reorders DCUs: the flapping ones are still told, and end, by their
// ids in the new order.
TEST(NotificationPolicy, FlappingDcusFollowAReloadThatReordersTheList) {
    NotificationPolicy policy(flapping(2, 5), doors(3), mono(0), test_style(true));
    // Door-3 starts to flap before door-1, yet the ids are expected in the order of the configured
    // list, door-1 first.
    for (const char* id : {"door-3", "door-1"}) {
        policy.notification(change_at(id, Event::Down, 1), mono(1));
        policy.notification(change_at(id, Event::Up, 2), mono(2));
    }
    EXPECT_EQ(policy.flapping_ids(), (std::vector<std::string>{"door-1", "door-3"}));
    // Drops door-2 and swaps the others, so both places in the list change. A flapping state kept
    // by its old place would end up with the wrong DCU or outside the list.
    policy.reconfigure(flapping(2, 5), {{"door-3", true}, {"door-1", true}}, test_style(true));
    EXPECT_EQ(policy.flapping_ids(), (std::vector<std::string>{"door-3", "door-1"}));

    std::vector<std::string> subjects;
    // Both doors last changed at 2, so they stop flapping at 2 + 300 = 302, inside the loop.
    for (std::int64_t now = 3; now <= 400; ++now) {
        while (std::optional<Mail> mail = policy.take_mail(mono(now))) {
            subjects.push_back(mail->subject);
            policy.mail_result(true, mono(now));
        }
    }
    EXPECT_TRUE(policy.flapping_ids().empty());
    // Guards the iterator arithmetic below, which would step in front of the first element if
    // there were fewer than two subjects.
    ASSERT_GE(subjects.size(), 2u);
    // Only the last two are compared: the mails about the DOWNs and the start of the flapping come
    // before them and aren't the subject here.
    EXPECT_EQ(std::vector<std::string>(subjects.end() - 2, subjects.end()),
              (std::vector<std::string>{"DCU door-3 is UP again, no longer flapping",
                                        "DCU door-1 is UP again, no longer flapping"}));
}

// A smaller unit that is zero is left out, so 120 s is "2 min" and not "2 min 0 s", while 192 s is
// 3 × 60 + 12 and shows both. A negative duration is shown as "0 s".
TEST(DurationText, ShowsTheTwoLargestUnits) {
    EXPECT_EQ(duration_text(0s), "0 s");
    EXPECT_EQ(duration_text(40s), "40 s");
    EXPECT_EQ(duration_text(120s), "2 min");
    EXPECT_EQ(duration_text(192s), "3 min 12 s");
    EXPECT_EQ(duration_text(3900s), "1 h 5 min");
    EXPECT_EQ(duration_text(std::chrono::hours(51)), "2 d 3 h");
    EXPECT_EQ(duration_text(-5s), "0 s");
}

}  // namespace
}  // namespace ostiar
