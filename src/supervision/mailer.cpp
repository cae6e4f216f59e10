/*
 * Sends a notification by running the host's `mail` once, and turns a run that goes wrong into log
 * lines and a false result. The command line comes from the settings, the child runs under their
 * time limit, and its exit status decides success. Failures to run it arrive as exceptions and are
 * caught in one place, which also updates the process-wide counters. The notifier loop reaches
 * this path through a callable that owns its settings.
 */
#include "supervision/mailer.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/debug_text.hpp"
#include "supervision/child_process.hpp"

namespace ostiar::supervision {

namespace {

std::vector<std::string> mail_arguments(const dcu::Notification& notification,
                                        const MailSettings& settings) {
    // Each element reaches the program as one argument with no shell in between, so spaces and
    // quotes in the subject need no escaping.
    std::vector<std::string> arguments{"mail", "-s", notification.subject,
                                       "-aFrom:" + settings.sender};
    // Recipients "a" and "b" become the single argument "a,b"; with none configured the argument
    // is left out rather than passed empty.
    if (!settings.recipients.empty()) {
        std::string joined = settings.recipients.front();
        for (std::size_t i = 1; i < settings.recipients.size(); ++i) {
            joined += ',';
            joined += settings.recipients[i];
        }
        arguments.push_back(std::move(joined));
    }
    return arguments;
}

void log_execute_failure(int error_number) {
    spdlog::error("failed to execute process: {}", std::strerror(error_number));
}

// What `mail` said on its standard error ("Permission denied", "recipient address must contain a
// domain"), quoted so that it stays one line and cannot pass for a line of the service's own.
std::optional<std::string> complaint(const ChildOutcome& outcome) {
    std::string_view text = outcome.error_output;
    // A cut text is quoted untrimmed: white space at the cut is not the end of what was written.
    if (outcome.error_output_cut) {
        return fmt::format("{} (cut at {} bytes)", core::debug_quoted(text), kept_error_output);
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    // Nothing but white space counts as no complaint, so the caller logs no "mail said" line.
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return core::debug_quoted(text.substr(0, end + 1));
}

void log_mail_failure(const ChildOutcome& outcome, const MailSettings& settings) {
    // Exit status 1 reads "Some(1)"; "None" means a signal ended the program, the kill at the time
    // limit included.
    const std::string value =
        outcome.exit_status ? fmt::format("Some({})", *outcome.exit_status) : std::string("None");
    spdlog::error("Cannot send email through 'mail' utility, return value: {}", value);
    if (outcome.timed_out) {
        spdlog::error("'mail' was still running after {:g} s and has been killed",
                      static_cast<double>(settings.time_limit.count()) / 1000.0);
    }
    if (const std::optional<std::string> said = complaint(outcome)) {
        spdlog::error("mail said: {}", *said);
    }
}

// True when `mail` took the message.
bool run_mail(const dcu::Notification& notification, const MailSettings& settings) {
    const ChildOutcome outcome = run_child_process(mail_arguments(notification, settings),
                                                   notification.body + "\n", settings.time_limit);
    // An empty optional also compares unequal to 0, so a run ended by a signal is a failure too.
    if (outcome.exit_status != 0) {
        log_mail_failure(outcome, settings);
        return false;
    }
    return true;
}

// Written by the notifier thread only; read by the status.
std::atomic<std::uint64_t> mails_sent{0};
std::atomic<std::uint64_t> mails_failed{0};

}  // namespace

MailCounts mail_counts() {
    // Two separate loads: a mail finishing between them may show in one count and not the other.
    return {mails_sent.load(std::memory_order_relaxed),
            mails_failed.load(std::memory_order_relaxed)};
}

bool send_mail(const dcu::Notification& notification, const MailSettings& settings) {
    // Stays false when the run throws, so such a mail is counted once, as failed.
    bool sent = false;
    try {
        sent = run_mail(notification, settings);
    } catch (const std::system_error& error) {
        log_execute_failure(error.code().value());
    } catch (const std::bad_alloc&) {
        // Logged through the same errno text as a failed system call.
        log_execute_failure(ENOMEM);
    } catch (const std::exception& error) {
        spdlog::error("failed to execute process: {}", error.what());
    }
    (sent ? mails_sent : mails_failed).fetch_add(1, std::memory_order_relaxed);
    return sent;
}

MailSender mail_sender(MailSettings settings) {
    return [settings = std::move(settings)](const Mail& mail) {
        return send_mail(dcu::Notification{mail.subject, mail.body, {}}, settings);
    };
}

void run_notifier(core::Receiver<dcu::Notification> notifications, MailSettings settings) {
    const core::Clock& clock = core::system_clock();
    Notifier notifier(std::move(notifications),
                      NotificationPolicy(PolicySettings{}, {}, clock.monotonic(), MailStyle{}),
                      mail_sender(std::move(settings)), clock);
    notifier.run();
}

}  // namespace ostiar::supervision
