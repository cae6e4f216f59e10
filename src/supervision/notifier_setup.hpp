// The notifier's rules and style as the configuration sets them.
#pragma once

#include <string>
#include <vector>

#include "core/config.hpp"
#include "supervision/mailer.hpp"
#include "supervision/notification_policy.hpp"

namespace ostiar::supervision {

PolicySettings policy_settings(const core::GlobalNotificationConfig& notification);

// Everything the notifier takes from the configuration, at start and at each reload.
struct NotifierConfiguration {
    PolicySettings rules;
    std::vector<WatchedDcu> dcus;
    MailStyle style;
    MailSettings mail;
};
NotifierConfiguration notifier_configuration(const core::SystemConfig& config);

// Every configured DCU with its notify switch, in configuration order.
std::vector<WatchedDcu> watched_dcus(const core::SystemConfig& config);

// The host's name for the detailed mails; "localhost" when the system has none to give.
std::string host_name();

}  // namespace ostiar::supervision
