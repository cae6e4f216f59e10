// Delivery of notifications through the host's `mail` command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "dcu/notification.hpp"
#include "supervision/notifier.hpp"

namespace ostiar::supervision {

struct MailSettings {
    std::vector<std::string> recipients;
    std::string sender;
    // How long one run of `mail` may take before it is killed, so that a hanging one cannot hold
    // up every later notification.
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

// Runs `mail -s <subject> -aFrom:<sender> [<recipients joined by ",">]` found through PATH, without
// a shell, writes the body and a line feed to its standard input, drains and discards its output
// and waits for it, killing it at the time limit. A failure is logged, followed by what `mail`
// wrote to its standard error. Never throws. True when `mail` took the message.
bool send_mail(const dcu::Notification& notification, const MailSettings& settings);

struct MailCounts {
    std::uint64_t sent = 0;    // runs of `mail` that exited 0
    std::uint64_t failed = 0;  // runs that did not, or could not be started
};

// Since the start of the process, over every send_mail.
MailCounts mail_counts();

// The notifier's way of sending a mail: send_mail with these settings.
MailSender mail_sender(MailSettings settings);

// A notifier loop without rules: one mail per notification, in order, a failed one retried, until
// every sender is gone and nothing is left to send.
void run_notifier(core::Receiver<dcu::Notification> notifications, MailSettings settings);

}  // namespace ostiar::supervision
