/*
 * Moves DCU notifications from a channel through the rules and hands the resulting mails to a send
 * function, one at a time. The loop in run() drains the channel, asks the policy for a mail, sends
 * it without the lock and reports the result, then sleeps until the next deadline or a wake. The
 * other public methods work from other threads: they change or read the shared state under mutex_,
 * and those that can make something due wake the loop afterwards. At the stop, finish() waits for
 * the policy to run empty, counts what is left and ends the loop.
 */
#include "supervision/notifier.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "supervision/not_sent_lines.hpp"

namespace ostiar::supervision {

namespace {

// How long the loop sleeps when nothing is due: any notification or wake() ends it earlier.
constexpr std::chrono::hours idle_wait{1};

// Each line goes in as an argument to "{}", so braces in a DCU id are not read as a format.
void log_not_sent(const std::vector<std::string>& ids) {
    for (const std::string& line : not_sent_lines(ids)) {
        spdlog::error("{}", line);
    }
}

}  // namespace

Notifier::Notifier(core::Receiver<dcu::Notification> receiver, NotificationPolicy policy,
                   MailSender send, const core::Clock& clock)
    : receiver_(std::move(receiver)),
      policy_(std::move(policy)),
      send_(std::move(send)),
      clock_(clock) {}

// Deadlines are on clock_, while the waits need steady_clock, so only the time left is carried
// over, held between zero and idle_wait. A deadline 3 hours off gives a wait of 1 hour, after
// which the loop computes it anew; one already past gives no wait.
std::chrono::steady_clock::time_point Notifier::real_time(core::MonotonicTime time) const {
    const auto left = time - clock_.monotonic();
    const auto bounded = left < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(0)
                         : left > idle_wait                 ? std::chrono::nanoseconds(idle_wait)
                                                            : std::chrono::nanoseconds(left);
    return std::chrono::steady_clock::now() + bounded;
}

// Drains the channel without blocking. Every arrival in one call gets the same `now`, and the feed
// has its copy before the rules see the notification.
void Notifier::take_arrivals(core::MonotonicTime now) {
    while (std::optional<dcu::Notification> notification = receiver_.try_receive()) {
        if (feed_) {
            (void)feed_->send(*notification);  // a webhook notifier gone at the stop drops it
        }
        policy_.notification(*notification, now);
    }
}

void Notifier::also_feed(core::Sender<dcu::Notification> feed) {
    std::lock_guard lock(mutex_);
    feed_.emplace(std::move(feed));
}

void Notifier::on_flapping(std::function<void(const FlapChange&)> told) {
    std::lock_guard lock(mutex_);
    on_flapping_ = std::move(told);
}

void Notifier::log_policy_lines() {
    for (const std::string& line : policy_.take_log_lines()) {
        spdlog::info("{}", line);
    }
    // The callback runs under mutex_, which is not recursive: calling back into this Notifier from
    // it would deadlock.
    for (const FlapChange& change : policy_.take_flap_changes()) {
        if (on_flapping_) {
            on_flapping_(change);
        }
    }
    std::vector<std::string> given_up = policy_.take_given_up();
    // Once the stop has begun, ids given up are kept in lost_ so that finish() can log and count
    // them together with what is still waiting.
    if (flushing_) {
        lost_.insert(lost_.end(), given_up.begin(), given_up.end());
    } else {
        log_not_sent(given_up);
    }
}

void Notifier::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (finished_) {
            return;
        }
        take_arrivals(clock_.monotonic());
        policy_.daily(clock_.utc(), clock_.monotonic());
        std::optional<Mail> mail = policy_.take_mail(clock_.monotonic());
        log_policy_lines();
        if (mail) {
            // A copy, because reconfigure() may replace send_ while the lock is released for the
            // send.
            const MailSender send = send_;
            lock.unlock();
            const bool sent = send(*mail);
            lock.lock();
            // finish() may have run during the send; the mail was then still in flight and among
            // its waiting_ids().
            if (finished_) {
                return;  // the stop has counted this one already
            }
            policy_.mail_result(sent, clock_.monotonic());
            log_policy_lines();
            progress_.notify_all();
            // Goes round again without sleeping, as the result may have made another mail due.
            continue;
        }
        // Wakes finish(), whose condition may now hold because the policy is idle.
        progress_.notify_all();
        const std::optional<core::MonotonicTime> deadline = policy_.next_deadline();
        if (receiver_.closed()) {
            if (policy_.idle()) {
                return;
            }
            // Nothing can arrive any more; only the rules' own deadlines are left.
            progress_.wait_until(lock,
                                 real_time(deadline.value_or(clock_.monotonic() + idle_wait)));
            continue;
        }
        lock.unlock();
        receiver_.wait_until(real_time(deadline.value_or(clock_.monotonic() + idle_wait)));
        lock.lock();
    }
}

void Notifier::flush() {
    {
        std::lock_guard lock(mutex_);
        // Only the first call flushes the rules; what is already in the channel is taken in before
        // that, so it is flushed too. Later calls just wake the threads.
        if (!flushing_) {
            flushing_ = true;
            take_arrivals(clock_.monotonic());
            policy_.flush(clock_.monotonic());
        }
    }
    receiver_.wake();
    progress_.notify_all();
}

std::size_t Notifier::finish(core::MonotonicTime deadline) {
    if (clock_.monotonic() < deadline) {
        flush();
    }
    std::unique_lock lock(mutex_);
    // The condition drains the channel itself, so a late notification makes the policy busy again
    // and keeps the wait going while the deadline allows.
    progress_.wait_until(lock, real_time(deadline), [&] {
        take_arrivals(clock_.monotonic());
        if (!policy_.idle() && clock_.monotonic() < deadline) {
            receiver_.wake();  // what just arrived is due at once
            return false;
        }
        return true;
    });
    take_arrivals(clock_.monotonic());
    log_policy_lines();
    std::vector<std::string> not_sent = lost_;  // kept: remembered() names them after the stop
    // Adds what is waiting or in flight to what failed during the stop: 2 ids in lost_ and 3 here
    // return 5.
    for (std::string& id : policy_.waiting_ids()) {
        not_sent.push_back(std::move(id));
    }
    log_not_sent(not_sent);
    // Set under the lock before the wake, so that run() finds it at its next look and returns.
    finished_ = true;
    lock.unlock();
    receiver_.wake();
    progress_.notify_all();
    return not_sent.size();
}

void Notifier::reconfigure(PolicySettings settings, const std::vector<WatchedDcu>& dcus,
                           MailStyle style, MailSender send) {
    {
        std::lock_guard lock(mutex_);
        policy_.reconfigure(settings, dcus, std::move(style));
        send_ = std::move(send);
    }
    // A shorter window or a rule turned off may make something due now.
    receiver_.wake();
    progress_.notify_all();
}

void Notifier::serving(bool serving) {
    {
        std::lock_guard lock(mutex_);
        // What arrived before the change was seen under the old state.
        take_arrivals(clock_.monotonic());
        policy_.serving(serving, clock_.monotonic());
    }
    // A takeover's settle is a new deadline.
    receiver_.wake();
    progress_.notify_all();
}

NotifierStatus Notifier::status() const {
    std::lock_guard lock(mutex_);
    NotifierStatus status;
    status.waiting = policy_.waiting();
    if (const auto oldest = policy_.oldest_waiting()) {
        status.oldest_age = clock_.monotonic() - *oldest;
    }
    status.flapping = policy_.flapping_ids();
    status.counts = policy_.counts();
    return status;
}

std::vector<RememberedDcu> Notifier::remembered() const {
    std::lock_guard lock(mutex_);
    std::vector<RememberedDcu> dcus = policy_.remembered(clock_.utc(), clock_.monotonic());
    for (RememberedDcu& dcu : dcus) {
        // An id in lost_ has left the policy's queues, so the policy alone would report it as
        // told.
        if (std::find(lost_.begin(), lost_.end(), dcu.id) != lost_.end()) {
            dcu.told = false;
        }
    }
    return dcus;
}

}  // namespace ostiar::supervision
