/*
 * Runs `mail` for a notification and turns the result into a boolean, a count and log lines.
 * run_mail starts the child and describes a failure as a list of lines, where an empty list means
 * success. deliver reads that list, updates the process-wide counters and asks the shared failure
 * log, if it has one, whether the lines may be written. send_mail and the callable from
 * mail_sender are both thin ways into deliver, the first without a limit on its lines.
 */
#include "supervision/mailer.hpp"

#include <atomic>
#include <cassert>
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
    // Each element reaches the program as one argument with no shell between, so spaces or quotes
    // in the subject need no escaping.
    std::vector<std::string> arguments{"mail", "-s", notification.subject,
                                       "-aFrom:" + settings.sender};
    // Without recipients the argument is left out altogether, since an empty one would still be
    // passed as an address.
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

std::string execute_failure(int error_number) {
    return fmt::format("failed to execute process: {}", std::strerror(error_number));
}

// What `mail` said on its standard error ("Permission denied", "recipient address must contain a
// domain"), quoted so that it stays one line and cannot pass for a line of the service's own.
std::optional<std::string> complaint(const ChildOutcome& outcome) {
    std::string_view text = outcome.error_output;
    if (outcome.error_output_cut) {
        return fmt::format("{} (cut at {} bytes)", core::debug_quoted(text), kept_error_output);
    }
    // Output of nothing but white space counts as no complaint, so no "mail said" line follows.
    const auto end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return core::debug_quoted(text.substr(0, end + 1));
}

// The error lines of a failed run, the one that names the failure first.
std::vector<std::string> mail_failure(const ChildOutcome& outcome, const MailSettings& settings) {
    const std::string value =
        outcome.exit_status ? fmt::format("Some({})", *outcome.exit_status) : std::string("None");
    std::vector<std::string> lines{
        fmt::format("Cannot send email through 'mail' utility, return value: {}", value)};
    if (outcome.timed_out) {
        // The limit is shown in seconds without trailing zeros: 60000 ms reads "60 s" and 1500 ms
        // reads "1.5 s".
        lines.push_back(fmt::format("'mail' was still running after {:g} s and has been killed",
                                    static_cast<double>(settings.time_limit.count()) / 1000.0));
    }
    if (const std::optional<std::string> said = complaint(outcome)) {
        lines.push_back(fmt::format("mail said: {}", *said));
    }
    return lines;
}

// Runs `mail` once; the error lines of its failure, none when `mail` took the message.
std::vector<std::string> run_mail(const dcu::Notification& notification,
                                  const MailSettings& settings) {
    // Exceptions become failure lines here, so a program that could not be started is counted and
    // logged like one that exited with an error.
    try {
        const ChildOutcome outcome = run_child_process(
            mail_arguments(notification, settings), notification.body + "\n", settings.time_limit);
        // An empty exit_status also differs from 0, so a run ended by a signal is a failure.
        if (outcome.exit_status != 0) {
            return mail_failure(outcome, settings);
        }
        return {};
    } catch (const std::system_error& error) {
        return {execute_failure(error.code().value())};
    } catch (const std::bad_alloc&) {
        return {execute_failure(ENOMEM)};
    } catch (const std::exception& error) {
        return {fmt::format("failed to execute process: {}", error.what())};
    }
}

// Written by the notifier thread only; read by the status.
std::atomic<std::uint64_t> mails_sent{0};
std::atomic<std::uint64_t> mails_failed{0};

// send_mail, with the failure lines held to `failure_log` when there is one.
bool deliver(const dcu::Notification& notification, const MailSettings& settings,
             MailFailureLog* failure_log) {
    // The run comes before the lock is taken, so a slow `mail` does not keep other senders waiting
    // for the mutex.
    std::vector<std::string> failure = run_mail(notification, settings);
    const bool sent = failure.empty();
    (sent ? mails_sent : mails_failed).fetch_add(1, std::memory_order_relaxed);
    // This verdict stands when there is no failure log: the lines are then written without a
    // limit.
    FailureLineVerdict verdict{true, 0};
    std::uint64_t left_out = 0;
    if (failure_log != nullptr) {
        std::lock_guard lock(failure_log->mutex);
        // A success empties the left-out count, so those failures are told once, either here or on
        // the next failure line.
        if (sent) {
            left_out = take_left_out(failure_log->lines);
        } else {
            verdict = admit_failure_line(failure_log->lines, failure_log->clock.monotonic());
        }
    }
    if (sent) {
        if (left_out > 0) {
            spdlog::info(
                "'mail' took a mail again; failures not logged since the last failure "
                "line: {}",
                left_out);
        }
        return true;
    }
    // The mutex has been released by now; only the decision needed it, not the logging.
    write_failure_lines(verdict, std::move(failure));
    return false;
}

}  // namespace

MailCounts mail_counts() {
    // The two loads are separate, so a mail finishing between them may show in one count and not
    // in the other.
    return {mails_sent.load(std::memory_order_relaxed),
            mails_failed.load(std::memory_order_relaxed)};
}

bool send_mail(const dcu::Notification& notification, const MailSettings& settings) {
    return deliver(notification, settings, nullptr);
}

std::shared_ptr<MailFailureLog> process_mail_failure_log() {
    // Initialised once, even when several threads call first; every caller gets the same log and
    // therefore the same window.
    static const auto shared = std::make_shared<MailFailureLog>();
    return shared;
}

MailSender mail_sender(MailSettings settings, std::shared_ptr<MailFailureLog> failure_log) {
    assert(failure_log);
    // The callable owns its settings and a share of the log, so both live as long as it does.
    return [settings = std::move(settings),
            failure_log = std::move(failure_log)](const Mail& mail) {
        return deliver(dcu::Notification{mail.subject, mail.body, {}}, settings, failure_log.get());
    };
}

// Blocks the calling thread in notifier.run(). The policy is built from default settings, and the
// sender uses the process-wide failure log.
void run_notifier(core::Receiver<dcu::Notification> notifications, MailSettings settings) {
    const core::Clock& clock = core::system_clock();
    Notifier notifier(std::move(notifications),
                      NotificationPolicy(PolicySettings{}, {}, clock.monotonic(), MailStyle{}),
                      mail_sender(std::move(settings)), clock);
    notifier.run();
}

}  // namespace ostiar::supervision
