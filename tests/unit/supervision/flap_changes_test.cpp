/*
 * Drives a NotificationPolicy with scripted UP and DOWN changes of one DCU and checks which flap
 * changes it hands out. Both clocks are counted from fixed starting points, so no real time
 * passes. The first drain follows four changes, the second follows a take_mail call with a time
 * past the flap period.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervision/notification_policy.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;

const core::UtcTime flap_utc_zero{std::chrono::seconds(1'772'704'800)};
const core::MonotonicTime flap_monotonic_zero{std::chrono::hours(5)};

core::MonotonicTime flap_second(std::int64_t second) {
    return flap_monotonic_zero + std::chrono::seconds(second);
}

// The wall-clock and the monotonic stamp come from the same second, so they agree on when the
// change happened.
dcu::Notification flap_step(const std::string& id, bool up, std::int64_t second) {
    dcu::Notification notification;
    notification.subject = "DCU " + id + (up ? " is UP" : " is DOWN");
    notification.body = notification.subject;
    notification.change.id = id;
    notification.change.kind = up ? dcu::ChangeKind::Up : dcu::ChangeKind::Down;
    notification.change.at = flap_utc_zero + std::chrono::seconds(second);
    notification.change.at_monotonic = flap_second(second);
    return notification;
}

// Taking the changes removes them from the policy, so a second call straight after gives an empty
// list.
std::vector<std::string> flap_texts(NotificationPolicy& policy) {
    std::vector<std::string> texts;
    for (const FlapChange& change : policy.take_flap_changes()) {
        texts.push_back(change.id + (change.begins ? " begins" : " ends"));
    }
    return texts;
}

struct FlapChangeCase {
    const char* name;
    bool notify;
    bool serving;
    std::vector<std::string> begun;  // after the changes
    std::vector<std::string> ended;  // a flap period after the last
};

std::ostream& operator<<(std::ostream& out, const FlapChangeCase& c) {
    return out << c.name;
}

class FlapChanges : public ::testing::TestWithParam<FlapChangeCase> {};

// Flapping begins and ends exactly where the policy says so in its mails, each told once; a DCU
// the policy does not watch for flapping (notify off, or another host serves) tells nothing.
TEST_P(FlapChanges, AreToldOnceEachAsThePolicyDecides) {
    const FlapChangeCase& c = GetParam();
    PolicySettings settings;
    settings.flap_changes = 3;
    settings.flap_period = std::chrono::minutes(1);
    NotificationPolicy policy(settings, {{"door-1", c.notify}}, flap_second(0),
                              MailStyle{.detailed = true, .host = "gate"});
    policy.serving(c.serving, flap_second(0));
    // The changes alternate: 10 % 20 and 30 % 20 are 10 and give UP, 20 and 40 leave 0 and give
    // DOWN. Four changes in 30 seconds pass the limit of 3 inside the one-minute period.
    for (std::int64_t second : {10, 20, 30, 40}) {
        policy.notification(flap_step("door-1", second % 20 == 10, second), flap_second(second));
    }
    EXPECT_EQ(flap_texts(policy), c.begun);
    EXPECT_TRUE(flap_texts(policy).empty()) << "each is told once";
    (void)policy.take_mail(flap_second(200));
    // Second 200 is 160 seconds after the last change, well over the period of 60. The mail itself
    // is dropped; the call matters because it shows the policy the later time.
    EXPECT_EQ(flap_texts(policy), c.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlapChanges,
    ::testing::Values(FlapChangeCase{"Watched", true, true, {"door-1 begins"}, {"door-1 ends"}},
                      FlapChangeCase{"NotifyOff", false, true, {}, {}},
                      FlapChangeCase{"StandingBy", true, false, {}, {}}),
    [](const ::testing::TestParamInfo<FlapChangeCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace ostiar
