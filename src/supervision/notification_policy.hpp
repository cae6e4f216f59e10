// The rules that turn DCU changes into mails: grouping windows, flapping, the start-up settle and
// retries. Pure: times come in with the events, mails and log lines go out; nothing here sleeps,
// sends or locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "dcu/notification.hpp"
#include "dcu/registry.hpp"
#include "supervision/daily_summary.hpp"
#include "supervision/notification_mail.hpp"
#include "supervision/remembered_dcu.hpp"
#include "supervision/reminders.hpp"

namespace ostiar::supervision {

// Once a mail has waited this long for `mail` (a slow MTA, or a burst larger than `mail` keeps up
// with), everything waiting goes out as one mail, so that no change waits behind more than about
// one run of `mail`. Short of it each mail goes alone, in order.
inline constexpr std::chrono::seconds late_after{10};

// The most entries the retries hold; past it the oldest are given up and counted.
inline constexpr std::size_t retry_limit = 10'000;

// The longest wait between two tries of a refused mail (unless the first retry alone is longer):
// mail held by an MTA that is down goes out within this of its return.
inline constexpr std::chrono::minutes retry_cap{5};

struct PolicySettings {
    // Above 0: the first change opens a window of this length; all changes in it make one mail.
    std::chrono::seconds group{0};
    // Above 0: a DCU with this many changes within flap_period is flapping.
    unsigned flap_changes = 0;
    std::chrono::minutes flap_period{0};
    // Above 0: changes to UP in this time after the start are told by one summary at its end.
    std::chrono::seconds startup{0};
    // A failed mail is tried again after 1, 2, 5, 10 and 30 times this, each wait at most
    // retry_cap (or this, when it is longer), until give_up_after has passed since its first
    // failure. A mail tried in between carries the retries of its own DCUs with it (all of
    // them with any rule on).
    std::chrono::seconds first_retry{60};
    std::chrono::hours give_up_after{24};
    // Above 0: a DCU that stays down is mailed again every this many hours.
    std::chrono::hours remind{0};
    // One mail a day at this local time: what is down, flapping, never seen or not sent.
    std::optional<core::DayTime> summary_at;

    // Any of the rules on: mails carry the details of each change.
    bool any_rule() const { return group.count() > 0 || flap_changes > 0 || startup.count() > 0; }
};

struct WatchedDcu {
    std::string id;
    bool notify = true;  // false: tracked and logged, never mailed
};

enum class NotMailed { NotifyOff, Flapping, Startup, NotServing, Maintenance };
inline constexpr std::size_t not_mailed_count = 5;

struct PolicyCounts {
    std::array<std::uint64_t, mail_kind_count> mailed{};  // notifications in mails sent, by kind
    std::array<std::uint64_t, not_mailed_count> not_mailed{};  // changes not mailed, by reason
    std::uint64_t not_sent = 0;                                // notifications given up on
};

// A DCU that began or ceased to flap, as the audit trail records it.
struct FlapChange {
    std::string id;
    bool begins = true;
};

class NotificationPolicy {
  public:
    NotificationPolicy(PolicySettings settings, const std::vector<WatchedDcu>& dcus,
                       core::MonotonicTime start, MailStyle style);

    // A notification from the registry side. One without a change id is mailed as it is.
    void notification(const dcu::Notification& notification, core::MonotonicTime now);

    // The next mail to send now, if one is due; it is in flight until mail_result. Nothing is
    // handed out while a mail is in flight: one mail at a time. Due retries go out together with
    // everything else waiting, and so does all that waits once a mail has waited past late_after.
    std::optional<Mail> take_mail(core::MonotonicTime now);
    // A mail that went through makes the retries due at once: `mail` works again.
    void mail_result(bool sent, core::MonotonicTime now);

    // When take_mail may have something new without another notification; none: only a
    // notification or a result can change anything.
    std::optional<core::MonotonicTime> next_deadline() const;

    // Whether this host holds the service address. A host that does not serves no DCU (the
    // other host of a standby pair does): its changes are logged, never mailed, and a settle it
    // was in ends without a summary. Serving again after a time without (a takeover) opens a
    // settle of `startup` as at the start, ended by one summary naming this host. A single host
    // always serves, so for it nothing here changes anything.
    void serving(bool serving, core::MonotonicTime now);
    bool is_serving() const { return serving_; }

    // The wall clock now, for the daily summary; the notifier calls it before each take_mail.
    void daily(core::UtcTime utc, core::MonotonicTime now);

    // A reloaded configuration: new rules, style and DCUs from the next notification on. A DCU
    // that stays keeps its state and flapping history; a new one starts NotSeen; a removed one
    // is forgotten, but what is already waiting for it is still sent. A settle in progress keeps
    // its end.
    void reconfigure(PolicySettings settings, const std::vector<WatchedDcu>& dcus, MailStyle style);

    // The stop: windows close, the settle ends, retries are due, all now; a mail that fails from
    // here on is given up at once.
    void flush(core::MonotonicTime now);

    // Nothing waiting, nothing in flight, no settle pending.
    bool idle() const;
    // The DCUs of what is waiting or in flight (a summary as "startup"), oldest first.
    std::vector<std::string> waiting_ids() const;
    std::size_t waiting() const;
    std::optional<core::MonotonicTime> oldest_waiting() const;

    // What was given up since the last call (retries past their day, failures during the stop).
    std::vector<std::string> take_given_up();
    // Info lines to log (a DCU starting or stopping to flap), oldest first.
    std::vector<std::string> take_log_lines();
    // The DCUs that began or ceased to flap since the last call, oldest first.
    std::vector<FlapChange> take_flap_changes();

    std::vector<std::string> flapping_ids() const;  // in configuration order

    // What the rules know of each DCU, its times on the wall clock as read at `now`, and whether
    // anything about it waits to be mailed.
    std::vector<RememberedDcu> remembered(core::UtcTime now_utc, core::MonotonicTime now) const;
    // What they knew before a restart: each DCU still watched takes its state and flapping
    // history back, and the start-up summary tells those down since before apart.
    void recall(const std::vector<RememberedDcu>& dcus, core::UtcTime now_utc,
                core::MonotonicTime now);
    const PolicyCounts& counts() const { return counts_; }
    const PolicySettings& settings() const { return settings_; }

  private:
    struct Track {
        bool notify = true;
        dcu::OnlineStatus state = dcu::OnlineStatus::NotSeen;
        std::deque<core::MonotonicTime> recent;  // change times within the flap period
        bool flapping = false;
        dcu::DcuChange last;
        std::size_t position = 0;        // in order_
        int reminded = 0;                // reminders mailed since its last change
        bool down_before_start = false;  // recalled Down, and no change since
    };

    // One mail waiting to be sent, and since when it may go.
    struct Outgoing {
        std::vector<Entry> entries;
        core::MonotonicTime due{};
    };

    void change(const dcu::Notification& notification, core::MonotonicTime now);
    void enqueue(Entry entry, core::MonotonicTime now);
    void advance(core::MonotonicTime now);
    void end_settle();
    void end_flapping(core::MonotonicTime now);
    Track& track(const std::string& id);
    void start_flapping(Track& dcu);
    void note_down(const Track& dcu);
    void remind(core::MonotonicTime now);
    std::vector<DownDcu> remindable() const;
    void send_summary(core::UtcTime utc, core::MonotonicTime now);
    void give_up(const Entry& entry);

    PolicySettings settings_;
    MailStyle style_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, Track> tracks_;
    // The positions in order_ of the DCUs flapping now: what runs on every change and deadline
    // visits these only, not every DCU of a large site.
    std::set<std::size_t> flapping_;
    // The positions of the mailed DCUs down now, for the reminders and the summary.
    std::set<std::size_t> down_;
    SummaryClock summary_clock_;
    std::optional<core::MonotonicTime> summary_look_;  // when to look at the local clock again
    std::vector<std::string> failed_since_summary_;    // at most summary_failed_names
    std::uint64_t failed_since_summary_count_ = 0;
    std::optional<core::MonotonicTime> settle_ends_;
    bool serving_ = true;
    bool took_over_ = false;       // the settle in progress follows a takeover, not the start
    core::UtcTime recalled_at_{};  // when a state from before the start was recalled

    std::vector<Entry> window_;
    std::optional<core::MonotonicTime> window_closes_;
    std::deque<Outgoing> outbox_;
    // What failed, oldest first, a DCU's changes collapsed; all of it goes out as one mail at
    // retry_at_, on the schedule of the failed runs in a row (retry_runs_).
    std::vector<Entry> retries_;
    std::optional<core::MonotonicTime> retry_at_;
    int retry_runs_ = 0;
    std::optional<std::vector<Entry>> in_flight_;
    bool in_flight_retries_ = false;      // the mail in flight carries the retries
    bool in_flight_retries_due_ = false;  // ... and they were due: a failure moves their schedule
    bool flushing_ = false;

    std::vector<std::string> given_up_;
    std::vector<std::string> log_lines_;
    std::vector<FlapChange> flap_changes_;
    PolicyCounts counts_;
};

}  // namespace ostiar::supervision
