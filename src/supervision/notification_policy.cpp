/*
 * Turns door controller notifications into mails, and counts those it holds back by reason. A
 * change updates its DCU's track, passes the filters in change and reaches window_ or outbox_
 * through enqueue; take_mail moves entries to in_flight_, and mail_result counts them as mailed,
 * keeps them in retries_ or gives them up. The class reads no clock: callers pass the time in,
 * advance acts on the deadlines that have passed, and next_deadline names the next one. The daily
 * summary has its own entry point, daily, because it needs the wall clock. order_ gives each track
 * a position, and flapping_ and down_ hold such positions, so they must be kept in step with the
 * tracks. remembered and recall carry the per-DCU state over a restart.
 */
#include "supervision/notification_policy.hpp"

#include <algorithm>
#include <cassert>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "supervision/entry_merge.hpp"

namespace ostiar::supervision {

namespace {

// Names the start-up summary lists before it only counts the rest.
constexpr std::size_t summary_names = 10;

// Multiples of the first retry's wait, not times. With a first retry of 60 s the third failure in
// a row waits 5 * 60 = 300 s, unless the cap is lower.
constexpr std::array<int, 5> retry_steps{1, 2, 5, 10, 30};

// The wait before the try after `runs` failed ones in a row.
std::chrono::seconds retry_delay(int runs, std::chrono::seconds first_retry) {
    // `runs` must be at least 1, since 0 would index before the array. From the fifth failure on
    // the last step is used again.
    const auto step =
        static_cast<std::size_t>(std::min<int>(runs, static_cast<int>(retry_steps.size())) - 1);
    // A configured first retry longer than retry_cap raises the cap to itself, so the first wait
    // is not cut short.
    const std::chrono::seconds cap = std::max<std::chrono::seconds>(retry_cap, first_retry);
    return std::min(first_retry * retry_steps[step], cap);
}

std::string_view state_word(dcu::ChangeKind kind) {
    return kind == dcu::ChangeKind::Up ? "UP" : "DOWN";
}

// Up to summary_names ids are written out; with 12 the text is the first ten, then "and 2 more".
std::string names_text(const std::vector<std::string>& ids) {
    if (ids.size() <= summary_names) {
        return fmt::format("{}", fmt::join(ids, ", "));
    }
    return fmt::format("{} and {} more", fmt::join(ids.begin(), ids.begin() + summary_names, ", "),
                       ids.size() - summary_names);
}

// "10:02" on the day of `today`, else "2027-01-04 10:02", local time.
std::string since_text(core::UtcTime at, core::UtcTime today_at, const MailStyle& style) {
    const std::tm then = style.local(at);
    const std::tm today = style.local(today_at);
    // The day of the year repeats every year, so the year is compared too; otherwise a DCU down
    // since the same day last year would show a bare time.
    if (then.tm_year == today.tm_year && then.tm_yday == today.tm_yday) {
        return fmt::format("{:02}:{:02}", then.tm_hour, then.tm_min);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", then.tm_year + 1900, then.tm_mon + 1,
                       then.tm_mday, then.tm_hour, then.tm_min);
}

// The enumerator's value is the slot in counts_.not_mailed, so that array must have room for each
// NotMailed reason.
std::size_t index(NotMailed reason) {
    return static_cast<std::size_t>(reason);
}

// What a not-sent line names an entry by.
std::string entry_name(const Entry& entry) {
    if (entry.kind == MailKind::Startup) {
        return "startup";
    }
    // A plain notification that belongs to no DCU has no id, so its subject has to identify it.
    return entry.id.empty() ? entry.subject : entry.id;
}

}  // namespace

// Tracks get their positions in the order of `dcus`, which is then the order of the summaries and
// of flapping_ids. A startup time of zero leaves settle_ends_ unset, so no start-up summary is
// made and UP changes are mailed from the start.
NotificationPolicy::NotificationPolicy(PolicySettings settings, const std::vector<WatchedDcu>& dcus,
                                       core::MonotonicTime start, MailStyle style)
    : settings_(settings), style_(std::move(style)) {
    // flap_changes of 0 switches the flapping rule off, and the period may then be zero as well.
    assert(settings_.flap_changes == 0 || settings_.flap_period.count() > 0);
    assert(settings_.first_retry.count() > 0);
    for (const WatchedDcu& dcu : dcus) {
        track(dcu.id).notify = dcu.notify;  // the later of two equal ids wins, as in the registry
    }
    if (settings_.startup.count() > 0) {
        settle_ends_ = start + settings_.startup;
    }
}

// Swaps settings and the DCU list while running. A DCU that stays configured keeps its track, and
// one that is gone loses it. Entries already in the window, the outbox or the retries are left as
// they are, and so are the running settle and window deadlines.
void NotificationPolicy::reconfigure(PolicySettings settings, const std::vector<WatchedDcu>& dcus,
                                     MailStyle style) {
    assert(settings.flap_changes == 0 || settings.flap_period.count() > 0);
    assert(settings.first_retry.count() > 0);
    settings_ = settings;
    style_ = std::move(style);
    std::unordered_map<std::string, Track> tracks;
    std::vector<std::string> order;
    for (const WatchedDcu& dcu : dcus) {
        auto [entry, added] = tracks.try_emplace(dcu.id);
        // The old track is moved out at the first occurrence of an id. A repeated id only
        // overwrites `notify`; moving again would replace the kept state with an emptied one.
        if (added) {
            order.push_back(dcu.id);
            if (auto kept = tracks_.find(dcu.id); kept != tracks_.end()) {
                entry->second = std::move(kept->second);
            }
        }
        entry->second.notify = dcu.notify;
        if (settings_.flap_changes == 0) {
            // Without the rule nothing flaps, and a DCU that did is mailed as usual again.
            entry->second.flapping = false;
            entry->second.recent.clear();
        }
    }
    tracks_ = std::move(tracks);
    order_ = std::move(order);
    // Both sets hold positions in the old order_, which may now mean other DCUs, so they are
    // rebuilt from the tracks.
    flapping_.clear();
    down_.clear();
    for (std::size_t position = 0; position < order_.size(); ++position) {
        Track& dcu = tracks_.at(order_[position]);
        dcu.position = position;
        if (dcu.flapping) {
            flapping_.insert(position);
        }
        // This must follow the assignment of `position`, which note_down uses as its key.
        note_down(dcu);
    }
}

// Also creates the track of an id that was not configured, placing it last: with three ids known,
// the new one gets position 3. The invariant is that order_[track.position] is the track's id.
NotificationPolicy::Track& NotificationPolicy::track(const std::string& id) {
    auto [entry, added] = tracks_.try_emplace(id);
    if (added) {
        entry->second.position = order_.size();
        order_.push_back(id);
    }
    return entry->second;
}

// Keeps down_ equal to the positions of DCUs that are down and have notify on. Call it after
// changing a track's state, notify or position, or the reminders will work from a stale set.
void NotificationPolicy::note_down(const Track& dcu) {
    if (dcu.notify && dcu.state == dcu::OnlineStatus::Down) {
        down_.insert(dcu.position);
    } else {
        down_.erase(dcu.position);
    }
}

void NotificationPolicy::start_flapping(Track& dcu) {
    assert(order_.at(dcu.position) == dcu.last.id || dcu.last.id.empty());
    dcu.flapping = true;
    flapping_.insert(dcu.position);
}

// A repeated call with the same value changes nothing, so it does not restart the settle. On
// taking over, a new settle starts and took_over_ selects the "is serving" wording of its summary.
void NotificationPolicy::serving(bool serving, core::MonotonicTime now) {
    // What fell due before the switch is handled under the old role.
    advance(now);
    if (serving == serving_) {
        return;
    }
    serving_ = serving;
    if (!serving) {
        // The summary would speak for DCUs that another host serves now.
        settle_ends_.reset();
        return;
    }
    took_over_ = true;
    if (settings_.startup.count() > 0) {
        settle_ends_ = now + settings_.startup;
    }
}

void NotificationPolicy::notification(const dcu::Notification& notification,
                                      core::MonotonicTime now) {
    // Deadlines that have passed come first, so that this notification does not slip into a window
    // that should already have closed.
    advance(now);
    // Without a DCU id there is no track to update: the text goes straight to the queue, past the
    // maintenance, flapping and settle filters.
    if (notification.change.id.empty()) {
        if (!serving_) {
            return;
        }
        Entry entry;
        entry.subject = notification.subject;
        entry.body = notification.body;
        entry.queued = now;
        enqueue(std::move(entry), now);
        return;
    }
    change(notification, now);
}

// Records the change first, then lets a chain of filters decide whether it is mailed. The order
// matters: a change stopped by notify, maintenance or serving does not count toward flapping,
// while an UP held back during the settle does.
void NotificationPolicy::change(const dcu::Notification& notification, core::MonotonicTime now) {
    const dcu::DcuChange& change = notification.change;
    Track& dcu = track(change.id);
    // The track is updated even for a change that is not mailed, because summaries, reminders and
    // remembered read the state from it.
    dcu.state =
        change.kind == dcu::ChangeKind::Up ? dcu::OnlineStatus::Up : dcu::OnlineStatus::Down;
    dcu.last = change;
    dcu.down_before_start = false;
    // Reminders are counted from this change on, so a new DOWN starts at zero.
    dcu.reminded = 0;
    note_down(dcu);
    if (!dcu.notify) {
        ++counts_.not_mailed[index(NotMailed::NotifyOff)];
        return;
    }
    if (change.in_maintenance) {
        // Someone is at the door: its changes are expected, and count toward no flapping.
        ++counts_.not_mailed[index(NotMailed::Maintenance)];
        return;
    }
    if (change.lost_together) {
        // The watchdog's one event tells it with the others: another host serves them now.
        ++counts_.not_mailed[index(NotMailed::NotServing)];
        return;
    }
    if (!serving_) {
        // A DCU that falls silent here has moved to the host that serves it now.
        ++counts_.not_mailed[index(NotMailed::NotServing)];
        return;
    }
    if (settings_.flap_changes > 0) {
        dcu.recent.push_back(change.at_monotonic);
        // Drops changes older than the period, measured from this change rather than from `now`.
        // With 4 changes in 10 minutes as the rule, changes at minutes 0, 3, 6 and 9 start the
        // flapping; if the fourth came at minute 11, the one at 0 would be dropped and 3 would
        // remain. A change exactly one period old still counts.
        while (!dcu.recent.empty() &&
               dcu.recent.front() + settings_.flap_period < change.at_monotonic) {
            dcu.recent.pop_front();
        }
        // Further changes are only counted while it flaps, but dcu.last has moved on above, so
        // each one also postpones the end of the flapping.
        if (dcu.flapping) {
            ++counts_.not_mailed[index(NotMailed::Flapping)];
            return;
        }
        if (dcu.recent.size() >= settings_.flap_changes) {
            // The one entry for the start of flapping replaces the mail of the change that reached
            // the limit.
            start_flapping(dcu);
            flap_changes_.push_back({change.id, true});
            Entry entry;
            entry.kind = MailKind::Flapping;
            entry.id = change.id;
            const auto minutes = settings_.flap_period.count();
            const std::string how =
                fmt::format("flapping ({} changes in {} minute{})", dcu.recent.size(), minutes,
                            minutes == 1 ? "" : "s");
            entry.subject = fmt::format("DCU {} is {}", change.id, how);
            entry.body = entry.subject;
            entry.line = fmt::format("{}: {}", change.id, how);
            entry.first = entry.last = change;
            entry.queued = now;
            log_lines_.push_back(entry.subject);
            enqueue(std::move(entry), now);
            return;
        }
    }
    // During the settle an UP is left to the summary's count, but a DOWN is still told at once.
    if (settle_ends_ && change.kind == dcu::ChangeKind::Up) {
        ++counts_.not_mailed[index(NotMailed::Startup)];
        return;
    }
    Entry entry;
    entry.id = change.id;
    // The short form of a single change is the text the registry side wrote.
    entry.subject = notification.subject;
    entry.body = notification.body;
    entry.first = entry.last = change;
    entry.queued = now;
    enqueue(std::move(entry), now);
}

// Without grouping each entry becomes an outgoing mail of its own; with grouping it joins the open
// window, or opens one.
void NotificationPolicy::enqueue(Entry entry, core::MonotonicTime now) {
    if (settings_.group.count() == 0) {
        // A change counts from when it happened: it may have waited in the channel behind a
        // slow mail.
        const bool is_change = entry.kind == MailKind::Change && !entry.first.id.empty();
        // take_mail measures lateness from this time. A change of 10:00:00 handled at 10:00:40 is
        // thus already 40 s late, while the other kinds count from now.
        const core::MonotonicTime since = is_change ? std::min(now, entry.first.at_monotonic) : now;
        outbox_.push_back({{std::move(entry)}, since});
        return;
    }
    if (collapses(entry)) {
        // Changes of one DCU in one window collapse to its first and last.
        for (Entry& held : window_) {
            if (collapses(held) && held.id == entry.id) {
                absorb(held, entry);
                return;
            }
        }
    }
    if (window_.empty()) {
        // The first entry fixes the closing time and later ones do not extend it: with a group of
        // 30 s, entries at 0 s and 20 s both leave at 30 s. While flushing, the window closes at
        // the next advance, with no wait.
        window_closes_ = flushing_ ? now : now + settings_.group;
    }
    window_.push_back(std::move(entry));
}

// Builds the start-up summary from the tracks with notify on. It needs settle_ends_ to be set and
// clears it at the end, so a settle gives one summary.
void NotificationPolicy::end_settle() {
    std::size_t watched = 0;
    std::size_t up = 0;
    std::vector<std::string> not_seen;
    std::vector<std::string> down;
    std::vector<std::string> down_before;
    for (const std::string& id : order_) {
        const Track& dcu = tracks_.at(id);
        if (!dcu.notify) {
            continue;
        }
        ++watched;
        switch (dcu.state) {
            case dcu::OnlineStatus::Up:
                ++up;
                break;
            case dcu::OnlineStatus::Down:
                // Set by recall and cleared by the first change afterwards, so this is a DOWN
                // known only from before the restart and its start time is worth telling.
                if (dcu.down_before_start) {
                    down_before.push_back(fmt::format(
                        "{} (since {})", id, since_text(dcu.last.at, recalled_at_, style_)));
                } else {
                    down.push_back(id);
                }
                break;
            case dcu::OnlineStatus::NotSeen:
                not_seen.push_back(id);
                break;
        }
    }
    assert(serving_ && "a host that serves no DCU sends no summary");
    std::string text = took_over_ ? fmt::format("ostiar on {} is serving: {} of {} DCUs up",
                                                style_.host, up, watched)
                                  : fmt::format("ostiar started: {} of {} DCUs up", up, watched);
    if (!not_seen.empty()) {
        text += fmt::format("; not seen: {}", names_text(not_seen));
    }
    if (!down.empty()) {
        text += fmt::format("; down: {}", names_text(down));
    }
    if (!down_before.empty()) {
        text += fmt::format("; down since before the restart: {}", names_text(down_before));
    }
    Entry entry;
    entry.kind = MailKind::Startup;
    entry.subject = text;
    entry.body = text;
    entry.line = text;
    // The settle's end is used rather than the time of the call, so a late call shows up as
    // lateness of the mail.
    entry.queued = *settle_ends_;
    // Its own mail: the summary is the answer to "did the restart go well?".
    outbox_.push_back({{std::move(entry)}, *settle_ends_});
    settle_ends_.reset();
}

void NotificationPolicy::end_flapping(core::MonotonicTime now) {
    // The loop erases from flapping_, which would invalidate the iterator of a loop over the set
    // itself, so it walks a copy.
    const std::set<std::size_t> flapping = flapping_;  // in configuration order
    for (const std::size_t position : flapping) {
        const std::string& id = order_[position];
        Track& dcu = tracks_.at(id);
        assert(dcu.flapping && dcu.position == position);
        // A DCU stops flapping once a full period has passed since its last change, the exact
        // moment included. next_deadline returns that same moment, so a caller that wakes then
        // finds the work due.
        if (dcu.last.at_monotonic + settings_.flap_period > now) {
            continue;
        }
        dcu.flapping = false;
        flapping_.erase(position);
        flap_changes_.push_back({id, false});
        // Changes from the ended flapping must not help to start the next one.
        dcu.recent.clear();
        Entry entry;
        entry.kind = MailKind::NoLongerFlapping;
        entry.id = id;
        entry.subject =
            fmt::format("DCU {} is {} again, no longer flapping", id, state_word(dcu.last.kind));
        entry.body = entry.subject;
        entry.line = fmt::format("{}: {} again, no longer flapping", id, state_word(dcu.last.kind));
        entry.first = entry.last = dcu.last;
        entry.queued = now;
        log_lines_.push_back(entry.subject);
        enqueue(std::move(entry), now);
    }
}

// Acts on the deadlines up to `now`, in an order that matters: the settle ends before reminders
// are considered, and the end of flapping is queued before the window is checked, so that it can
// still leave with a window closing now.
void NotificationPolicy::advance(core::MonotonicTime now) {
    if (settle_ends_ && *settle_ends_ <= now) {
        end_settle();
        if (settings_.remind.count() > 0) {
            // The summary named what is down: it stands for the reminders due by now.
            for (const std::size_t position : down_) {
                Track& dcu = tracks_.at(order_[position]);
                // The division drops the started period: with reminders every 60 min, a DCU down
                // for 150 min is marked as reminded twice, and its next reminder belongs to the
                // 180 min mark instead of following the summary at once.
                const auto periods = (now - dcu.last.at_monotonic) / settings_.remind;
                dcu.reminded = std::max(dcu.reminded, static_cast<int>(periods));
            }
        }
    }
    if (settings_.flap_changes > 0) {
        end_flapping(now);
    }
    if (window_closes_ && *window_closes_ <= now) {
        // The planned closing time is passed on, not `now`, so that a delay in calling advance
        // counts toward lateness.
        outbox_.push_back({std::move(window_), *window_closes_});
        // A moved-from vector has no guaranteed content, and enqueue relies on window_ being empty
        // to open a new window.
        window_.clear();
        window_closes_.reset();
    }
    if (settings_.remind.count() > 0) {
        remind(now);
    }
}

// The DCUs that may get a reminder. remind and next_deadline share this list, so the wake-up time
// and the reminders sent follow the same conditions.
std::vector<DownDcu> NotificationPolicy::remindable() const {
    std::vector<DownDcu> downs;
    if (!serving_ || settle_ends_) {
        return downs;  // the settle's summary names what is down
    }
    for (const std::size_t position : down_) {
        const Track& dcu = tracks_.at(order_[position]);
        // A door that went down unmailed (in maintenance, or lost with all the others to
        // another host) was never told DOWN: nothing to remind of.
        const bool told_down = !dcu.last.in_maintenance && !dcu.last.lost_together;
        // An empty last.id means that no change is known, and so no time to count the reminders
        // from.
        if (!dcu.flapping && !dcu.last.id.empty() && told_down) {
            downs.push_back({position, dcu.last.at_monotonic, dcu.reminded});
        }
    }
    return downs;
}

// Puts the reminders that are due into one mail, an entry per DCU.
void NotificationPolicy::remind(core::MonotonicTime now) {
    const std::vector<DownDcu> downs = remindable();
    const std::vector<std::size_t> due = due_reminders(downs, settings_.remind, now);
    if (due.empty()) {
        return;
    }
    Outgoing mail;
    mail.due = now;
    for (const std::size_t position : due) {
        const std::string& id = order_[position];
        Track& dcu = tracks_.at(id);
        const std::chrono::nanoseconds down_for = now - dcu.last.at_monotonic;
        // On the grid of its DOWN, however late this one is (a time without the address).
        dcu.reminded = static_cast<int>((down_for + reminder_slack) / settings_.remind);
        Entry entry;
        entry.kind = MailKind::Reminder;
        entry.id = id;
        entry.subject = reminder_subject(id, down_for);
        entry.body = entry.subject;
        entry.line = fmt::format("{}: still DOWN after {}", id, duration_text(down_for));
        entry.first = entry.last = dcu.last;
        entry.queued = now;
        mail.entries.push_back(std::move(entry));
    }
    // Its own mail: reminders go together, not into a window of new changes.
    outbox_.push_back(std::move(mail));
}

// advance does not call this, so the caller must do so when summary_look_, one of the times in
// next_deadline, is reached.
void NotificationPolicy::daily(core::UtcTime utc, core::MonotonicTime now) {
    if (!settings_.summary_at) {
        summary_look_.reset();
        return;
    }
    const std::tm local = style_.local(utc);
    // summary_due is asked before serving_ is tested, so it is also evaluated on a host that is
    // not serving.
    if (summary_due(summary_clock_, local, *settings_.summary_at) && serving_) {
        send_summary(utc, now);
    }
    summary_look_ = now + until_summary(local, *settings_.summary_at);
}

void NotificationPolicy::send_summary(core::UtcTime utc, core::MonotonicTime now) {
    SummaryFacts facts;
    for (const std::string& id : order_) {
        const Track& dcu = tracks_.at(id);
        if (!dcu.notify) {
            continue;
        }
        ++facts.watched;
        if (dcu.state == dcu::OnlineStatus::NotSeen) {
            facts.never_seen.push_back(id);
        } else if (dcu.state == dcu::OnlineStatus::Down) {
            // A DCU that is down with no known change has no start time, so the time of the
            // summary stands in.
            facts.down.emplace_back(id, dcu.last.id.empty() ? utc : dcu.last.at);
        }
    }
    facts.flapping = flapping_ids();
    // Taking the failures empties the record, so the next summary tells those that came after this
    // one.
    facts.failed = std::exchange(failed_since_summary_, {});
    facts.failed_count = std::exchange(failed_since_summary_count_, 0);
    // Counted before the summary itself is queued, so it does not include itself.
    facts.waiting = waiting();
    Entry entry = summary_entry(facts, style_);
    entry.queued = now;
    outbox_.push_back({{std::move(entry)}, now});
}

// Drops an entry for good and records it twice: for take_given_up, and for the next daily summary.
// The summary's names are capped while its count goes on, so the total stays right.
void NotificationPolicy::give_up(const Entry& entry) {
    given_up_.push_back(entry_name(entry));
    ++counts_.not_sent;
    ++failed_since_summary_count_;
    if (failed_since_summary_.size() < summary_failed_names) {
        failed_since_summary_.push_back(entry_name(entry));
    }
}

// Hands out one mail at a time: nothing more comes until mail_result reports on this one. It
// either merges everything that waits or takes the oldest outgoing mail.
std::optional<Mail> NotificationPolicy::take_mail(core::MonotonicTime now) {
    advance(now);
    if (in_flight_) {
        return std::nullopt;
    }
    // This must be worked out after advance, and before the branches below move the retries away.
    const bool retries_due = !retries_.empty() && retry_at_ && *retry_at_ <= now;
    if (!retries_due && outbox_.empty()) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    const bool late = !outbox_.empty() && now - outbox_.front().due > late_after;
    // With a rule on, any mail carries all that waits. One mail per change (no rule) keeps
    // another DCU's retry in a mail of its own, and carries only the retries of its own DCUs.
    const bool carry_all = retries_due || late || (!retries_.empty() && settings_.any_rule());
    if (carry_all) {
        // One mail of all that waits: a change is not held back behind one mail per change.
        // The retries go too, due or not: the mail is sent anyway, and a mail sent alone
        // while older ones wait could tell a state that the older ones then contradict.
        in_flight_retries_ = !retries_.empty();
        in_flight_retries_due_ = retries_due;
        // When the retries go along early, retry_at_ is kept, so that a failure leaves them on
        // their old schedule.
        if (retries_due) {
            retry_at_.reset();
        }
        std::vector<std::vector<Entry>> mails;
        mails.reserve(outbox_.size());
        for (Outgoing& mail : outbox_) {
            mails.push_back(std::move(mail.entries));
        }
        outbox_.clear();
        entries = merge_entries(std::exchange(retries_, {}), mails);
    } else {
        entries = std::move(outbox_.front().entries);
        outbox_.pop_front();
        // A DCU's own retry goes with its newer change, which it could otherwise contradict.
        const auto others =
            std::stable_partition(retries_.begin(), retries_.end(), [&](const Entry& retry) {
                return !collapses(retry) || std::ranges::none_of(entries, [&](const Entry& entry) {
                    return entry.id == retry.id;
                });
            });
        std::vector<Entry> own(std::make_move_iterator(others),
                               std::make_move_iterator(retries_.end()));
        retries_.erase(others, retries_.end());
        in_flight_retries_ = !own.empty();
        in_flight_retries_due_ = false;
        if (!own.empty()) {
            entries = merge_entries(std::move(own), std::span(&entries, 1));
        }
    }
    // The entries are kept until mail_result, which needs them to count them as mailed or to queue
    // them again.
    in_flight_ = std::move(entries);
    return render_mail(*in_flight_, style_);
}

// Must be called once for each mail that take_mail returned. The entries are taken out of
// in_flight_, which lets the next take_mail go ahead.
void NotificationPolicy::mail_result(bool sent, core::MonotonicTime now) {
    assert(in_flight_);
    std::vector<Entry> entries = std::move(*in_flight_);
    in_flight_.reset();
    if (sent) {
        for (const Entry& entry : entries) {
            ++counts_.mailed[static_cast<std::size_t>(entry.kind)];
        }
        if (retries_.empty()) {
            retry_runs_ = 0;
            retry_at_.reset();
        } else {
            // Mail has just gone through, so the remaining retries need not sit out their wait.
            retry_at_ = now;  // `mail` works again
        }
        return;
    }
    std::vector<Entry> failed;
    for (Entry& entry : entries) {
        if (entry.failures++ == 0) {
            entry.first_failure = now;
        }
        // During a flush one failure is final. Otherwise the age since the first failure decides,
        // so a give_up_after of zero also gives up at once.
        if (flushing_ || now - entry.first_failure >= settings_.give_up_after) {
            give_up(entry);
            continue;
        }
        failed.push_back(std::move(entry));
    }
    // A failure of a mail that carried retries not yet due, or of a new mail while retries
    // wait, leaves them on their schedule; a failed retry, or a first failure, moves it on.
    const bool schedule = in_flight_retries_due_ || (!in_flight_retries_ && retries_.empty());
    retries_ = merge_entries(std::move(retries_), std::span(&failed, 1));
    if (retries_.size() > retry_limit) {
        // Retries over the limit are given up from the front of the list, which bounds the memory
        // used while mail stays broken.
        const auto over = static_cast<std::ptrdiff_t>(retries_.size() - retry_limit);
        for (auto entry = retries_.begin(); entry != retries_.begin() + over; ++entry) {
            give_up(*entry);
        }
        retries_.erase(retries_.begin(), retries_.begin() + over);
    }
    if (retries_.empty()) {
        retry_at_.reset();
        retry_runs_ = 0;
        return;
    }
    if (schedule || !retry_at_) {
        // Raised before the delay is computed, so retry_delay gets at least 1.
        ++retry_runs_;
        retry_at_ = now + retry_delay(retry_runs_, settings_.first_retry);
    }
    assert(retry_at_);
}

// The earliest time at which something falls due, or nothing. Mails already in outbox_ add no
// deadline, because take_mail can return them right away.
std::optional<core::MonotonicTime> NotificationPolicy::next_deadline() const {
    std::optional<core::MonotonicTime> next;
    auto consider = [&](core::MonotonicTime time) {
        if (!next || time < *next) {
            next = time;
        }
    };
    if (settle_ends_) {
        consider(*settle_ends_);
    }
    if (window_closes_) {
        consider(*window_closes_);
    }
    if (!retries_.empty() && retry_at_) {
        consider(*retry_at_);
    }
    for (const std::size_t position : flapping_) {
        consider(tracks_.at(order_[position]).last.at_monotonic + settings_.flap_period);
    }
    if (settings_.remind.count() > 0) {
        if (const auto reminder = first_reminder(remindable(), settings_.remind)) {
            consider(*reminder);
        }
    }
    if (summary_look_) {
        consider(*summary_look_);
    }
    return next;
}

// Brings the settle, the window and the retries forward to now, for a caller that wants everything
// sent before it stops. flushing_ stays set: a window opened later closes at once, and a failed
// mail is given up instead of retried. The caller still has to take the mails until idle.
void NotificationPolicy::flush(core::MonotonicTime now) {
    flushing_ = true;
    if (settle_ends_) {
        settle_ends_ = now;
    }
    if (window_closes_) {
        window_closes_ = now;
    }
    if (!retries_.empty()) {
        retry_at_ = now;
    }
    advance(now);
}

bool NotificationPolicy::idle() const {
    // Flapping DCUs and coming reminders do not count: they are work for later, not mail that
    // waits.
    return !settle_ends_ && window_.empty() && outbox_.empty() && retries_.empty() && !in_flight_;
}

// The names of unsent entries, oldest first. A DCU with entries in several places is named once
// for each.
std::vector<std::string> NotificationPolicy::waiting_ids() const {
    std::vector<const Entry*> entries;
    auto add = [&](const std::vector<Entry>& list) {
        for (const Entry& entry : list) {
            entries.push_back(&entry);
        }
    };
    if (in_flight_) {
        add(*in_flight_);
    }
    add(retries_);
    for (const auto& mail : outbox_) {
        add(mail.entries);
    }
    add(window_);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry* a, const Entry* b) { return a->queued < b->queued; });
    std::vector<std::string> ids;
    for (const Entry* entry : entries) {
        ids.push_back(entry_name(*entry));
    }
    return ids;
}

// Counts entries, not mails, including those of the mail being sent.
std::size_t NotificationPolicy::waiting() const {
    std::size_t count = window_.size() + retries_.size() + (in_flight_ ? in_flight_->size() : 0);
    for (const auto& mail : outbox_) {
        count += mail.entries.size();
    }
    return count;
}

std::optional<core::MonotonicTime> NotificationPolicy::oldest_waiting() const {
    std::optional<core::MonotonicTime> oldest;
    auto consider = [&](const std::vector<Entry>& list) {
        for (const Entry& entry : list) {
            if (!oldest || entry.queued < *oldest) {
                oldest = entry.queued;
            }
        }
    };
    consider(window_);
    consider(retries_);
    if (in_flight_) {
        consider(*in_flight_);
    }
    for (const auto& mail : outbox_) {
        consider(mail.entries);
    }
    return oldest;
}

std::vector<std::string> NotificationPolicy::take_given_up() {
    // The list is handed over and left empty, so each item is reported once; the two functions
    // below work the same way.
    return std::exchange(given_up_, {});
}

std::vector<FlapChange> NotificationPolicy::take_flap_changes() {
    return std::exchange(flap_changes_, {});
}

std::vector<std::string> NotificationPolicy::take_log_lines() {
    return std::exchange(log_lines_, {});
}

std::vector<std::string> NotificationPolicy::flapping_ids() const {
    std::vector<std::string> ids;
    for (const std::size_t position : flapping_) {
        ids.push_back(order_[position]);
    }
    return ids;
}

// The state to save for a restart, with times as UTC, because a monotonic time means nothing to a
// later run.
std::vector<RememberedDcu> NotificationPolicy::remembered(core::UtcTime now_utc,
                                                          core::MonotonicTime now) const {
    const std::vector<std::string> waiting = waiting_ids();
    // The views point into `waiting`, which must therefore outlive this set.
    const std::set<std::string_view> untold(waiting.begin(), waiting.end());
    // Converts by age: at 10:00:00 a change of 90 s ago becomes 09:58:30.
    auto wall = [&](core::MonotonicTime time) { return now_utc - (now - time); };
    std::vector<RememberedDcu> dcus;
    dcus.reserve(order_.size());
    for (const std::string& id : order_) {
        const Track& dcu = tracks_.at(id);
        RememberedDcu saved;
        saved.id = id;
        saved.state = dcu.state;
        saved.flapping = dcu.flapping;
        for (const core::MonotonicTime change : dcu.recent) {
            saved.recent_changes.push_back(wall(change));
        }
        if (!dcu.last.id.empty()) {
            saved.last_kind = dcu.last.kind;
            saved.last_at = dcu.last.at;
        }
        saved.told = !untold.contains(id);
        dcus.push_back(std::move(saved));
    }
    return dcus;
}

// Puts saved state back into the tracks that exist, so the DCUs must be configured first. The
// `notify` setting stays that of the configuration.
void NotificationPolicy::recall(const std::vector<RememberedDcu>& dcus, core::UtcTime now_utc,
                                core::MonotonicTime now) {
    // A time from the future (a clock stepped back since) counts as now.
    auto monotonic = [&](core::UtcTime time) {
        // The reverse of `wall` in remembered: a change saved as 09:58:30 and read at 10:00:00
        // lies 90 s before `now`. The lower bound of zero keeps later times from landing ahead of
        // `now`, where they would delay the end of flapping and the reminders.
        return now - std::max(now_utc - time, core::UtcTime::duration::zero());
    };
    // The "since" texts of the start-up summary leave out the date when the DOWN was on this day.
    recalled_at_ = now_utc;
    for (const RememberedDcu& saved : dcus) {
        const auto found = tracks_.find(saved.id);
        if (found == tracks_.end()) {
            continue;  // no longer configured
        }
        Track& dcu = found->second;
        dcu.state = saved.state;
        dcu.down_before_start = saved.state == dcu::OnlineStatus::Down;
        note_down(dcu);
        dcu.recent.clear();
        if (settings_.flap_changes > 0) {
            for (const core::UtcTime change : saved.recent_changes) {
                dcu.recent.push_back(monotonic(change));
            }
        }
        dcu.last = {};
        if (saved.last_kind) {
            dcu.last.id = saved.id;
            dcu.last.kind = *saved.last_kind;
            dcu.last.at = saved.last_at;
            dcu.last.at_monotonic = monotonic(saved.last_at);
        }
        // The end of flapping is reckoned from the last change, so a DCU saved without one cannot
        // be restored as flapping.
        dcu.flapping = saved.flapping && settings_.flap_changes > 0 && saved.last_kind.has_value();
        if (dcu.flapping) {
            flapping_.insert(dcu.position);
        } else {
            flapping_.erase(dcu.position);
        }
    }
}

}  // namespace ostiar::supervision
