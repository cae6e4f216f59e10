// The rules' memory across a restart (remembered and recalled), and maintenance.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dcu/registry.hpp"
#include "fake_clock.hpp"
#include "registry_config.hpp"
#include "supervision/notification_policy.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

// The restart at 2027-01-02 11:00:00 UTC; times below are minutes around it.
const core::UtcTime restart_utc{std::chrono::seconds(1'798'887'600)};
// The same instant as restart_utc on the monotonic clock. Remembered times can lie before this
// clock's zero: 26 hours before the restart would be at minus 24 hours.
const core::MonotonicTime restart_monotonic{std::chrono::hours(2)};

// The offset is signed: negative values are before the restart, as in the remembered changes.
core::UtcTime memory_utc(std::chrono::seconds offset) {
    return restart_utc + offset;
}

// The local time is really UTC, so the hours and days expected in the subjects do not depend on
// the time zone of the machine running the tests.
MailStyle utc_style() {
    return MailStyle{.detailed = true, .host = "gate", .local = [](core::UtcTime time) {
                         const std::time_t seconds = std::chrono::system_clock::to_time_t(
                             std::chrono::floor<std::chrono::seconds>(time));
                         std::tm tm{};
                         gmtime_r(&seconds, &tm);
                         return tm;
                     }};
}

// Both clocks get the same offset from the restart, so the wall time and the monotonic time of a
// change agree. Callers pass the same offset again as the time at which the policy is told.
dcu::Notification memory_change(const std::string& id, dcu::ChangeKind kind,
                                std::chrono::seconds offset, bool in_maintenance = false) {
    dcu::DcuChange change;
    change.id = id;
    change.kind = kind;
    change.at = memory_utc(offset);
    change.at_monotonic = restart_monotonic + offset;
    change.in_maintenance = in_maintenance;
    const std::string text = kind == dcu::ChangeKind::Up ? fmt::format("DCU {} is UP", id)
                                                         : fmt::format("ACU {} is DOWN", id);
    return {text, text, change};
}

// Every mail due up to `until`, each taken and sent at once, as subjects.
std::vector<std::string> mails_until(NotificationPolicy& policy, std::chrono::seconds until) {
    std::vector<std::string> subjects;
    // Each call begins again at the restart and includes `until` itself, so a span of 0s is one
    // step. Tests hand over their notifications first, even those dated later, and then walk the
    // time past them.
    for (auto now = restart_monotonic; now <= restart_monotonic + until; now += 1s) {
        // Several mails can be due in the same second, so the policy is asked until it has none.
        // Each mail taken gets its result before the next is asked for.
        while (std::optional<Mail> mail = policy.take_mail(now)) {
            subjects.push_back(mail->subject);
            policy.mail_result(true, now);
        }
    }
    return subjects;
}

// The third change within 10 minutes makes a door flap; the tests place their changes around that
// limit.
PolicySettings flapping_rules() {
    PolicySettings settings;
    settings.flap_changes = 3;
    settings.flap_period = 10min;
    return settings;
}

// The summaries count against this list, which is where their "of 2" comes from. A door listed
// here that was neither recalled nor changed is reported as not seen.
const std::vector<WatchedDcu> two_doors{{"door-1", true}, {"door-17", true}};

TEST(PolicyMemory, RecalledFlappingGoesOnUntilItSettles) {
    NotificationPolicy policy(flapping_rules(), two_doors, restart_monotonic, utc_style());
    RememberedDcu flapping{.id = "door-1",
                           .state = dcu::OnlineStatus::Up,
                           .recent_changes = {memory_utc(-4min), memory_utc(-2min)},
                           .flapping = true,
                           .last_kind = dcu::ChangeKind::Up,
                           .last_at = memory_utc(-2min)};
    policy.recall({flapping}, restart_utc, restart_monotonic);
    // Two recent changes are below the limit of three, so it is the recalled flag that keeps the
    // door flapping.
    EXPECT_EQ(policy.flapping_ids(), std::vector<std::string>{"door-1"});
    // The last change is at minute 1, so the quiet period of 10 minutes ends at minute 11, inside
    // the 12 minutes walked below.
    policy.notification(memory_change("door-1", dcu::ChangeKind::Down, 1min),
                        restart_monotonic + 1min);
    // Not mailed while it flaps; told once it has kept its state for the period.
    EXPECT_EQ(mails_until(policy, 12min),
              std::vector<std::string>{"DCU door-1 is DOWN again, no longer flapping"});
    // The Down at minute 1 is the one withheld. The later mail about the settled state does not
    // undo that count.
    EXPECT_EQ(policy.counts().not_mailed[static_cast<std::size_t>(NotMailed::Flapping)], 1U);
}

TEST(PolicyMemory, RecalledChangesCountTowardFlapping) {
    NotificationPolicy policy(flapping_rules(), two_doors, restart_monotonic, utc_style());
    RememberedDcu changing{.id = "door-1",
                           .state = dcu::OnlineStatus::Up,
                           .recent_changes = {memory_utc(-5min), memory_utc(-3min)},
                           .last_kind = dcu::ChangeKind::Up,
                           .last_at = memory_utc(-3min)};
    policy.recall({changing}, restart_utc, restart_monotonic);
    // With the recalled changes at minutes -5 and -3 this is the third within 6 minutes, so the
    // flapping mail takes the place of a plain DOWN. Had the memory been lost, it would be the
    // first.
    policy.notification(memory_change("door-1", dcu::ChangeKind::Down, 1min),
                        restart_monotonic + 1min);
    EXPECT_EQ(mails_until(policy, 2min),
              std::vector<std::string>{"DCU door-1 is flapping (3 changes in 10 minutes)"});
}

TEST(PolicyMemory, SummaryTellsDoorsDownSinceBeforeTheRestart) {
    PolicySettings settings;
    settings.startup = 60s;
    NotificationPolicy policy(settings, two_doors, restart_monotonic, utc_style());
    RememberedDcu down{.id = "door-17",
                       .state = dcu::OnlineStatus::Down,
                       .last_kind = dcu::ChangeKind::Down,
                       .last_at = memory_utc(-58min)};
    // No last change is given: the recalled state alone is enough for the door to count as up.
    RememberedDcu up{.id = "door-1", .state = dcu::OnlineStatus::Up};
    policy.recall({down, up}, restart_utc, restart_monotonic);
    // The settle lasts 60 seconds and the walk 61, just enough to reach the summary. 58 minutes
    // before 11:00 is 10:02, on the same day, so only the time is named.
    EXPECT_EQ(mails_until(policy, 61s),
              std::vector<std::string>{"ostiar started: 1 of 2 DCUs up; down since before the "
                                       "restart: door-17 (since 10:02)"});
}

TEST(PolicyMemory, ADoorThatChangesSinceIsNoLongerDownFromBefore) {
    PolicySettings settings;
    settings.startup = 60s;
    NotificationPolicy policy(settings, two_doors, restart_monotonic, utc_style());
    RememberedDcu down{.id = "door-17",
                       .state = dcu::OnlineStatus::Down,
                       .last_kind = dcu::ChangeKind::Down,
                       .last_at = memory_utc(-26h)};
    policy.recall({down}, restart_utc, restart_monotonic);
    // Runs the policy once at the restart itself, before the door changes, and shows that the
    // recall alone mails nothing at that moment.
    EXPECT_EQ(mails_until(policy, 0s), std::vector<std::string>{});
    policy.notification(memory_change("door-17", dcu::ChangeKind::Up, 10s),
                        restart_monotonic + 10s);
    // The door is down again, but from a change seen since the restart, so the summary must list
    // it under plain "down" and no longer with the recalled time.
    policy.notification(memory_change("door-17", dcu::ChangeKind::Down, 20s),
                        restart_monotonic + 20s);
    const std::vector<std::string> mails = mails_until(policy, 61s);
    ASSERT_FALSE(mails.empty());
    // Only the last mail is compared, which leaves open whether others came before the summary.
    EXPECT_EQ(mails.back(), "ostiar started: 0 of 2 DCUs up; not seen: door-1; down: door-17");
}

TEST(PolicyMemory, AnOlderDownNamesItsDay) {
    PolicySettings settings;
    settings.startup = 60s;
    NotificationPolicy policy(settings, two_doors, restart_monotonic, utc_style());
    RememberedDcu down{.id = "door-17",
                       .state = dcu::OnlineStatus::Down,
                       .last_kind = dcu::ChangeKind::Down,
                       .last_at = memory_utc(-26h)};
    policy.recall({down}, restart_utc, restart_monotonic);
    // 26 hours before 11:00 on 2 January is 09:00 on 1 January. The time alone would be read as
    // today's, so the date goes with it.
    EXPECT_EQ(mails_until(policy, 61s),
              std::vector<std::string>{"ostiar started: 0 of 2 DCUs up; not seen: door-1; down "
                                       "since before the restart: door-17 (since 2027-01-01 "
                                       "09:00)"});
}

TEST(PolicyMemory, RemembersWallTimesAndWhatWaits) {
    PolicySettings settings = flapping_rules();
    settings.group = 30s;  // the second change waits in its window
    NotificationPolicy policy(settings, two_doors, restart_monotonic, utc_style());
    policy.notification(memory_change("door-1", dcu::ChangeKind::Down, 0s), restart_monotonic);
    policy.notification(memory_change("door-17", dcu::ChangeKind::Down, 5s),
                        restart_monotonic + 5s);
    // Taken at second 10, before either change has been mailed, so both must be remembered as not
    // told. The two arguments are one instant on both clocks.
    const std::vector<RememberedDcu> memory =
        policy.remembered(restart_utc + 10s, restart_monotonic + 10s);
    ASSERT_EQ(memory.size(), 2U);
    EXPECT_EQ(memory[0].id, "door-1");
    EXPECT_EQ(memory[0].state, dcu::OnlineStatus::Down);
    EXPECT_EQ(memory[0].recent_changes, std::vector<core::UtcTime>{restart_utc});
    EXPECT_EQ(memory[0].last_kind, dcu::ChangeKind::Down);
    EXPECT_EQ(memory[0].last_at, restart_utc);
    EXPECT_FALSE(memory[0].told);
    EXPECT_FALSE(memory[1].told);
    // Called for its effect only: by second 40 the 30-second windows of both changes (seconds 0
    // and 5) are over, and each mail taken is reported as sent, which is what turns told to true.
    mails_until(policy, 40s);
    for (const RememberedDcu& dcu : policy.remembered(restart_utc + 40s, restart_monotonic + 40s)) {
        EXPECT_TRUE(dcu.told) << dcu.id;
    }
}

TEST(Maintenance, ChangesInItAreLoggedNotMailed) {
    NotificationPolicy policy(flapping_rules(), two_doors, restart_monotonic, utc_style());
    // Down, Up, Down, Up at seconds 0 to 3. Three of these would be enough for flapping if they
    // counted, and ending on Up makes the Down at second 5 a real change of state.
    for (int i = 0; i < 4; ++i) {
        policy.notification(
            memory_change("door-1", i % 2 == 0 ? dcu::ChangeKind::Down : dcu::ChangeKind::Up,
                          std::chrono::seconds(i), true),
            restart_monotonic + std::chrono::seconds(i));
    }
    policy.notification(memory_change("door-1", dcu::ChangeKind::Down, 5s), restart_monotonic + 5s);
    // Four changes in maintenance count toward no flapping: the one after is mailed alone.
    EXPECT_EQ(mails_until(policy, 10s), std::vector<std::string>{"ACU door-1 is DOWN"});
    EXPECT_EQ(policy.counts().not_mailed[static_cast<std::size_t>(NotMailed::Maintenance)], 4U);
    EXPECT_TRUE(policy.flapping_ids().empty());
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct MaintenanceCase {
    std::string name;
    std::optional<std::chrono::seconds> until;  // from the change; none: never set
    bool expected;
};

class MaintenanceExpiry : public ::testing::TestWithParam<MaintenanceCase> {};

TEST_P(MaintenanceExpiry, EndsByItselfAtItsTime) {
    testing::FakeClock clock;
    dcu::DcuRegistry registry =
        dcu::get_dcu_config(testing::config_with({{.id_string = "door-1"}}), clock.clock());
    // A reference into the registry, so the maintenance end set below is written to the registry's
    // own entry.
    dcu::DcuInfo& info = registry.at("door-1");
    if (GetParam().until) {
        info.maintenance_until = clock.utc_now + *GetParam().until;
    }
    const dcu::DcuChange change =
        dcu::describe_change(info, dcu::ChangeKind::Down, clock.utc_now, clock.monotonic_now);
    // The flag stored in the change and the direct question must agree for the same instant, as
    // both are given the clock's current time.
    EXPECT_EQ(change.in_maintenance, GetParam().expected);
    EXPECT_EQ(dcu::in_maintenance(info, clock.utc_now), GetParam().expected);
}

// The end is exclusive: a maintenance that ends at this very moment is already over, while one
// with a second left still holds. One that passed an hour ago needs no clearing to count as ended.
INSTANTIATE_TEST_SUITE_P(
    Maintenance, MaintenanceExpiry,
    ::testing::Values(MaintenanceCase{"NeverSet", std::nullopt, false},
                      MaintenanceCase{"ToCome", std::chrono::seconds(1), true},
                      MaintenanceCase{"EndsNow", std::chrono::seconds(0), false},
                      MaintenanceCase{"Passed", std::chrono::seconds(-3600), false}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ostiar
