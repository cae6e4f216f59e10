// The notifier thread: takes notifications from the channel, lets the rules decide what to mail
// and when, and sends one mail at a time. It never takes the registry mutex; its own lock is held
// only to move notifications into the rules, never while a mail is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "dcu/notification.hpp"
#include "supervision/notification_policy.hpp"

namespace ostiar::supervision {

// Sends one mail; true when the mail command took it. Failures are logged by the sender.
using MailSender = std::function<bool(const Mail&)>;

// What the status shows of the notifier.
struct NotifierStatus {
    std::size_t waiting = 0;  // notifications not yet sent, the one being sent included
    std::optional<std::chrono::nanoseconds> oldest_age;
    std::vector<std::string> flapping;  // DCU ids
    PolicyCounts counts;
};

class Notifier {
  public:
    Notifier(core::Receiver<dcu::Notification> receiver, NotificationPolicy policy, MailSender send,
             const core::Clock& clock = core::system_clock());
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The thread's loop. Returns once finish() has ended it, or when every sender is gone and
    // nothing is left to send.
    void run();

    // The graceful stop begins: whatever waits (windows, the settle, retries) is sent now, and so
    // is each later notification; a mail that fails from here on is not retried.
    void flush();

    // Waits until nothing is left to send or until `deadline`, then ends the loop. What is left
    // (and what failed since flush()) is logged as "N notifications not sent: <ids>", a long list
    // in several short lines (not_sent_lines.hpp).
    // Returns N. Called with a deadline already passed, it counts at once (an immediate stop).
    std::size_t finish(core::MonotonicTime deadline);

    NotifierStatus status() const;

    // What the rules know of each DCU, for the state file; a DCU given up at the stop counts as
    // not told.
    std::vector<RememberedDcu> remembered() const;

    // Whether this host holds the service address now (see NotificationPolicy::serving).
    void serving(bool serving);

    // Told each DCU that begins or ceases to flap, with the notifier's lock held, so it must not
    // wait; set before run().
    void on_flapping(std::function<void(const FlapChange&)> told);

    // Every notification taken from here on is also sent to `feed` (the webhook's notifier), as
    // it is taken: a copy that never waits for a mail.
    void also_feed(core::Sender<dcu::Notification> feed);

    // A reloaded configuration: rules, DCUs and the mail command's settings, for the next mail.
    // A mail being sent goes out as it was begun.
    void reconfigure(PolicySettings settings, const std::vector<WatchedDcu>& dcus, MailStyle style,
                     MailSender send);

  private:
    // With mutex_ held.
    void take_arrivals(core::MonotonicTime now);
    void log_policy_lines();
    std::chrono::steady_clock::time_point real_time(core::MonotonicTime time) const;

    mutable std::mutex mutex_;
    std::condition_variable progress_;  // something was sent, given up or taken in
    core::Receiver<dcu::Notification> receiver_;
    NotificationPolicy policy_;  // guarded by mutex_
    MailSender send_;            // guarded by mutex_; a copy is used while a mail is sent
    const core::Clock& clock_;
    bool flushing_ = false;          // guarded by mutex_
    bool finished_ = false;          // guarded by mutex_
    std::vector<std::string> lost_;  // given up during the stop; guarded by mutex_
    std::function<void(const FlapChange&)> on_flapping_;   // guarded by mutex_
    std::optional<core::Sender<dcu::Notification>> feed_;  // guarded by mutex_
};

}  // namespace ostiar::supervision
