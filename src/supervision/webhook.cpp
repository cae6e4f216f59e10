/*
 * Turns a notification mail into a run of the configured command and builds the notifier that does
 * this beside mail. A sender is a closure over its settings: it makes the document, runs the
 * command, counts the outcome and reports success as a bool. The counters and the failure limit
 * belong to the process, so they carry over when a reload replaces the sender. The notifier gets
 * its policy ready first and is connected to the mail notifier's feed last.
 */
#include "supervision/webhook.hpp"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/debug_text.hpp"
#include "supervision/child_process.hpp"
#include "supervision/mail_failure_lines.hpp"
#include "supervision/notifier_setup.hpp"
#include "supervision/webhook_document.hpp"

namespace ostiar::supervision {

namespace {

// Written by the webhook's notifier thread only; read by the status.
std::atomic<std::uint64_t> webhooks_sent{0};
std::atomic<std::uint64_t> webhooks_failed{0};

// The failure lines' limit, shared by every sender a reload makes.
struct WebhookFailureLog {
    std::mutex mutex;
    MailFailureLines lines;  // guarded by mutex
};

// The function-local static is built on first use, which C++ makes thread-safe, and every caller
// gets the same object.
WebhookFailureLog& failure_log() {
    static WebhookFailureLog log;
    return log;
}

// The error lines of a failed run, the one that names the failure first.
std::vector<std::string> run_failure(const ChildOutcome& outcome, const WebhookSettings& settings) {
    const std::string status = outcome.exit_status
                                   ? fmt::format("exit status {}", *outcome.exit_status)
                                   : std::string("ended by a signal");
    std::vector<std::string> lines{fmt::format(
        "webhook command {} failed: {}", core::debug_quoted(settings.command.front()), status)};
    // The limit is held in milliseconds and told in seconds, so 1500 prints as "1.5 s" and the
    // default as "60 s".
    if (outcome.timed_out) {
        lines.push_back(
            fmt::format("the webhook command was still running after {:g} s and has "
                        "been killed",
                        static_cast<double>(settings.time_limit.count()) / 1000.0));
    }
    std::string_view said = outcome.error_output;
    // Trailing blanks and line ends are dropped: "oops\n" gives end = 3 and four characters kept.
    // Output of nothing but blanks gives npos and adds no line.
    const auto end = said.find_last_not_of(" \t\r\n");
    if (end != std::string_view::npos) {
        lines.push_back(fmt::format("webhook command said: {}{}",
                                    core::debug_quoted(said.substr(0, end + 1)),
                                    outcome.error_output_cut ? " (cut)" : ""));
    }
    return lines;
}

// An empty result means success; otherwise it holds the lines to log. Standard exceptions become
// lines too, so a command that cannot start is handled like one that failed.
std::vector<std::string> run_webhook(const std::string& document, const WebhookSettings& settings) {
    const auto cannot_start = [&](const std::string& why) {
        return std::vector<std::string>{fmt::format("webhook command {} could not be started: {}",
                                                    core::debug_quoted(settings.command.front()),
                                                    why)};
    };
    try {
        const ChildOutcome outcome =
            run_child_process(settings.command, document + "\n", settings.time_limit);
        // An empty exit_status also compares unequal to 0, so a run ended by a signal counts as a
        // failure.
        if (outcome.exit_status != 0) {
            return run_failure(outcome, settings);
        }
        return {};
    } catch (const std::system_error& error) {
        // The more specific handlers must stand before std::exception, their base, or it would
        // take their errors and the errno text would be lost.
        return cannot_start(std::strerror(error.code().value()));
    } catch (const std::bad_alloc&) {
        return cannot_start(std::strerror(ENOMEM));
    } catch (const std::exception& error) {
        return cannot_start(error.what());
    }
}

bool deliver(const Mail& mail, const WebhookSettings& settings, const core::Clock& clock) {
    std::vector<std::string> failure =
        run_webhook(webhook_document(mail, settings.host, clock.utc()), settings);
    const bool sent = failure.empty();
    (sent ? webhooks_sent : webhooks_failed).fetch_add(1, std::memory_order_relaxed);
    WebhookFailureLog& log = failure_log();
    FailureLineVerdict verdict{true, 0};
    {
        // The lock covers only the shared limit's state. The failure lines are written after it is
        // released.
        std::lock_guard lock(log.mutex);
        if (sent) {
            if (const std::uint64_t left_out = take_left_out(log.lines); left_out > 0) {
                spdlog::info(
                    "the webhook command works again; failures not logged since the "
                    "last failure line: {}",
                    left_out);
            }
            return true;
        }
        verdict = admit_failure_line(log.lines, clock.monotonic());
    }
    write_failure_lines(verdict, std::move(failure));
    return false;
}

WebhookSettings webhook_settings(const core::SystemConfig& config) {
    // The time limit is not named here and so keeps its default of 60 s.
    return WebhookSettings{.command = config.global.notification.webhook_command,
                           .host = host_name()};
}

}  // namespace

WebhookCounts webhook_counts() {
    // Two separate loads: a delivery that ends between them may show in one count and not in the
    // other.
    return {webhooks_sent.load(std::memory_order_relaxed),
            webhooks_failed.load(std::memory_order_relaxed)};
}

MailSender webhook_sender(WebhookSettings settings, const core::Clock& clock) {
    // The error lines read command.front(), so an empty command must be kept out by the caller;
    // builds with NDEBUG do not check it.
    assert(!settings.command.empty());
    // The settings move into the closure, but the clock is held by reference and must outlive the
    // sender.
    return [settings = std::move(settings), &clock](const Mail& mail) {
        return deliver(mail, settings, clock);
    };
}

std::shared_ptr<Notifier> make_webhook_notifier(const core::SystemConfig& config,
                                                Notifier& mail_notifier, bool serving,
                                                const std::vector<RememberedDcu>& recalled) {
    if (config.global.notification.webhook_command.empty()) {
        return nullptr;
    }
    NotifierConfiguration setup = notifier_configuration(config);
    const core::Clock& clock = core::system_clock();
    const core::MonotonicTime now = clock.monotonic();
    NotificationPolicy policy(setup.rules, setup.dcus, now, std::move(setup.style));
    policy.recall(recalled, clock.utc(), now);
    policy.serving(serving, now);
    auto [feed, receiver] = core::make_channel<dcu::Notification>();
    auto webhook = std::make_shared<Notifier>(std::move(receiver), std::move(policy),
                                              webhook_sender(webhook_settings(config)), clock);
    // Connected only once the notifier exists: had its construction thrown, the mail notifier
    // would be left with a feed nobody reads.
    mail_notifier.also_feed(std::move(feed));
    return webhook;
}

void reconfigure_webhook_notifier(Notifier& webhook, const core::SystemConfig& config) {
    // Returning here leaves the old rules, DCUs and sender all in place, not the command alone.
    if (config.global.notification.webhook_command.empty()) {
        return;  // the command is kept from the start; nothing to send with
    }
    NotifierConfiguration setup = notifier_configuration(config);
    webhook.reconfigure(setup.rules, setup.dcus, std::move(setup.style),
                        webhook_sender(webhook_settings(config)));
}

}  // namespace ostiar::supervision
