// The notifier's rules for DCUs the watchdog lost together on a shared address: their changes are
// tracked, not mailed; the one event is.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervision/notification_policy.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

const core::MonotonicTime together_start{std::chrono::hours(3)};

// Only the monotonic time is set, counted from together_start. The text says ACU for a loss and
// DCU for a return, as the expected subjects do.
dcu::Notification together_change(const std::string& id, dcu::ChangeKind kind,
                                  std::chrono::seconds at, bool lost_together) {
    dcu::DcuChange change;
    change.id = id;
    change.kind = kind;
    change.at_monotonic = together_start + at;
    change.lost_together = lost_together;
    const std::string text =
        (kind == dcu::ChangeKind::Up ? "DCU " + id + " is UP" : "ACU " + id + " is DOWN");
    return {text, text, change};
}

// Drains the policy as a sender would: each mail taken is answered with a successful result before
// the next is asked for, until nothing is due at that time.
std::vector<std::string> together_mails(NotificationPolicy& policy, std::chrono::seconds at) {
    std::vector<std::string> subjects;
    while (std::optional<Mail> mail = policy.take_mail(together_start + at)) {
        subjects.push_back(mail->subject);
        policy.mail_result(true, together_start + at);
    }
    return subjects;
}

TEST(LostTogether, OnlyTheEventIsMailedAndTheDoorsComeBackAsUp) {
    const std::vector<WatchedDcu> doors{{"door-1", true}, {"door-2", true}};
    NotificationPolicy policy(PolicySettings{}, doors, together_start, MailStyle{.host = "b"});
    const std::string event = "b lost all 2 DCUs at once: another host may be serving the address";
    // Both doors must first be known as Up and those mails drained, so that the losses are real
    // changes and the later lists hold only new mails.
    for (const char* id : {"door-1", "door-2"}) {
        policy.notification(together_change(id, dcu::ChangeKind::Up, 0s, false), together_start);
    }
    EXPECT_EQ(together_mails(policy, 0s),
              (std::vector<std::string>{"DCU door-1 is UP", "DCU door-2 is UP"}));

    // Read before the losses, so that only the growth of the count is compared.
    const auto not_serving_before =
        policy.counts().not_mailed[static_cast<std::size_t>(NotMailed::NotServing)];
    for (const char* id : {"door-1", "door-2"}) {
        policy.notification(together_change(id, dcu::ChangeKind::Down, 40s, true),
                            together_start + 40s);
    }
    // The event carries a default change that names no DCU, and it is mailed at the same second at
    // which the two losses are not.
    policy.notification(dcu::Notification{event, event, {}}, together_start + 40s);
    EXPECT_EQ(together_mails(policy, 40s), std::vector<std::string>{event});
    // Each of the two losses adds one, so a change that is not mailed is still accounted for; the
    // event adds nothing.
    EXPECT_EQ(policy.counts().not_mailed[static_cast<std::size_t>(NotMailed::NotServing)],
              not_serving_before + 2);

    // Tracked as Down: the heartbeat that brings door-1 back is an UP, mailed as ever.
    policy.notification(together_change("door-1", dcu::ChangeKind::Up, 90s, false),
                        together_start + 90s);
    EXPECT_EQ(together_mails(policy, 90s), std::vector<std::string>{"DCU door-1 is UP"});
}

}  // namespace
}  // namespace ostiar
