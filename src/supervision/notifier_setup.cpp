/*
 * Translates the loaded configuration into the values the notifier works with: rules, watched
 * DCUs, mail style and mail settings. notifier_configuration() puts them together from the other
 * functions here, which keep no state, so a reload can simply call it again.
 */
#include "supervision/notifier_setup.hpp"

#include <unistd.h>

#include <array>

namespace ostiar::supervision {

PolicySettings policy_settings(const core::GlobalNotificationConfig& notification) {
    // give_up_after is not set from the configuration and keeps the 24 hours of its default.
    PolicySettings settings;
    settings.group = std::chrono::seconds(notification.group_seconds);
    settings.flap_changes = notification.flap_changes;
    settings.flap_period = std::chrono::minutes(notification.flap_minutes);
    settings.startup = std::chrono::seconds(notification.startup_seconds);
    settings.first_retry = std::chrono::seconds(notification.retry_seconds);
    settings.remind = std::chrono::hours(notification.remind_hours);
    settings.summary_at = notification.summary_at;
    return settings;
}

std::vector<WatchedDcu> watched_dcus(const core::SystemConfig& config) {
    std::vector<WatchedDcu> dcus;
    dcus.reserve(config.dcu_list.size());
    for (const core::DcuConfig& dcu : config.dcu_list) {
        dcus.push_back({dcu.id_string, dcu.notify});
    }
    return dcus;
}

NotifierConfiguration notifier_configuration(const core::SystemConfig& config) {
    const core::GlobalNotificationConfig& notification = config.global.notification;
    PolicySettings rules = policy_settings(notification);
    // Follows the grouping, flapping and start-up rules only: with just remind_hours or summary_at
    // set, mails stay without details.
    const bool detailed = rules.any_rule();
    return NotifierConfiguration{
        .rules = rules,
        .dcus = watched_dcus(config),
        .style = MailStyle{.detailed = detailed, .host = host_name()},
        .mail = MailSettings{notification.email, notification.sender},
    };
}

std::string host_name() {
    // The array starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero and even a cut-off name is terminated.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return std::string(name.data());
}

}  // namespace ostiar::supervision
