// Delivery of notifications through the host's `mail` command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "dcu/notification.hpp"
#include "supervision/mail_failure_lines.hpp"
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

// The limit that the failure lines of a sender's mails keep to, measured on `clock`.
struct MailFailureLog {
    std::mutex mutex;
    MailFailureLines lines;  // guarded by mutex
    core::Clock clock = core::system_clock();
};

// The one the service's senders share, so that a reload does not start the limit afresh.
std::shared_ptr<MailFailureLog> process_mail_failure_log();

// The notifier's way of sending a mail: send_mail with these settings, its failure lines held to
// the limit of `failure_log`; a line that follows some left out ends "(N more since)".
MailSender mail_sender(MailSettings settings,
                       std::shared_ptr<MailFailureLog> failure_log = process_mail_failure_log());

// A notifier loop without rules: one mail per notification, in order, a failed one retried, until
// every sender is gone and nothing is left to send.
void run_notifier(core::Receiver<dcu::Notification> notifications, MailSettings settings);

}  // namespace ostiar::supervision
