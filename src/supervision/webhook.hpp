// Delivery of notifications to a configured command, beside mail: each notification mail also goes
// as one JSON document (webhook_document.hpp) to the standard input of the command, which posts
// it wherever the site wants (ntfy, a chat room, a ticket system). A command, not a URL: the door
// server makes no outbound connection of its own, and the command runs as mail does, bounded in
// time, without a shell, on its own notifier thread with the same rules and retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "supervision/mailer.hpp"
#include "supervision/notifier.hpp"

namespace ostiar::supervision {

struct WebhookSettings {
    std::vector<std::string> command;  // the program, found through PATH, and its arguments
    std::string host;                  // in each document
    // How long one run may take before it is killed, as for `mail`.
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

struct WebhookCounts {
    std::uint64_t sent = 0;    // runs that exited 0
    std::uint64_t failed = 0;  // runs that did not, or could not be started
};

// Since the start of the process.
WebhookCounts webhook_counts();

// The webhook notifier's way of sending: the mail's document to the command, a failure logged as
// "webhook command failed: ..." within the same per-minute limit as mail's failure lines (its own
// count), followed by what the command wrote to its standard error.
MailSender webhook_sender(WebhookSettings settings,
                          const core::Clock& clock = core::system_clock());

// The webhook's notifier when the configuration names a command, none otherwise. It has rules,
// DCUs and style of its own copy, starts from what the last run knew (`recalled`, as the mail's
// rules do), and is fed by `mail_notifier` with every notification that one takes; it runs once
// its run() is called on a thread of its own.
std::shared_ptr<Notifier> make_webhook_notifier(const core::SystemConfig& config,
                                                Notifier& mail_notifier, bool serving,
                                                const std::vector<RememberedDcu>& recalled);

// A reload's rules and DCUs for the webhook's notifier; the command stays as it started.
void reconfigure_webhook_notifier(Notifier& webhook, const core::SystemConfig& config);

}  // namespace ostiar::supervision
