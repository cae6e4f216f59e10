/*
 * Checks how parse_config reads three optional keys of [global.notification]: remind_hours,
 * summary_at and webhook_command. Every test passes its keys through with_channel_keys, which
 * wraps them in an otherwise complete configuration. The first test adds no key and so shows that
 * the surrounding text parses by itself; a refusal in the later tests therefore comes from the key
 * they add. Refused values have to end in a ConfigError.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using ::testing::HasSubstr;

// A complete file whose [global.notification] table holds `keys`.
std::string with_channel_keys(std::string_view keys) {
    // The keys have to stand before the next table header, or TOML would count them to that table.
    return fmt::format(
        "[server]\nip = '0.0.0.0'\nport = 443\nlog_level = 3\n\n"
        "[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''\npassword = ''\n\n"
        "[global.notification]\nemail = ['ops@example.org']\n{}\n\n"
        "[global.dcu]\ndoor_timeout = 5\nheartbeat_timeout = 90\n\n"
        "[[dcu_list]]\nid_string = 'door-1'\n",
        keys);
}

TEST(NotificationChannelKeys, AbsentTheyAddNothing) {
    const GlobalNotificationConfig notification =
        parse_config(with_channel_keys("")).global.notification;
    EXPECT_EQ(notification.remind_hours, 0u);
    EXPECT_FALSE(notification.summary_at);
    EXPECT_TRUE(notification.webhook_command.empty());
}

TEST(NotificationChannelKeys, ReadsEachKey) {
    const GlobalNotificationConfig notification =
        parse_config(with_channel_keys("remind_hours = 12\nsummary_at = '07:05'\n"
                                       "webhook_command = ['/usr/local/bin/to-ntfy', '--quiet']"))
            .global.notification;
    EXPECT_EQ(notification.remind_hours, 12u);
    EXPECT_EQ(notification.summary_at, (DayTime{7, 5}));
    EXPECT_EQ(notification.webhook_command,
              (std::vector<std::string>{"/usr/local/bin/to-ntfy", "--quiet"}));
}

struct ChannelKeyCase {
    std::string value;  // summary_at's
    bool accepted;
};

TEST(NotificationChannelKeys, SummaryAtIsATimeOfDayOnTheTwentyFourHourClock) {
    const std::vector<ChannelKeyCase> cases{
        {"'00:00'", true}, {"'23:59'", true},     {"'24:00'", false}, {"'07:60'", false},
        {"'7:00'", false}, {"'07:00:00'", false}, {"'07h00'", false}, {"''", false},
        {"700", false},    {"'-1:00'", false},
    };
    for (const ChannelKeyCase& c : cases) {
        // The value goes in verbatim, quotes included: '07:60' is a TOML string with a minute out
        // of range, 700 an integer.
        const std::string text = with_channel_keys("summary_at = " + c.value);
        if (c.accepted) {
            EXPECT_NO_THROW(parse_config(text)) << c.value;
            continue;
        }
        // EXPECT_THROW alone would not look at the message, which has to name the key by its full
        // path.
        try {
            parse_config(text);
            ADD_FAILURE() << c.value << " accepted";
        } catch (const ConfigError& error) {
            EXPECT_THAT(error.what(), HasSubstr("global.notification.summary_at")) << c.value;
        }
    }
}

TEST(NotificationChannelKeys, RemindHoursHasItsRange) {
    // 720 is the last value accepted, 721 the first refused.
    EXPECT_NO_THROW(parse_config(with_channel_keys("remind_hours = 720")));
    EXPECT_THROW(parse_config(with_channel_keys("remind_hours = 721")), ConfigError);
    // A bare string is refused, not taken as a command of one word.
    EXPECT_THROW(parse_config(with_channel_keys("webhook_command = 'ntfy'")), ConfigError);
}

}  // namespace
}  // namespace ostiar
