// What the notifier has to tell, and the text of the one mail that tells a batch of it.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "dcu/notification.hpp"

namespace ostiar::supervision {

enum class MailKind { Change, Flapping, NoLongerFlapping, Startup, Reminder, DailySummary };
inline constexpr std::size_t mail_kind_count = 6;

// A part of a DCU's story that a later entry of the same DCU took over: a run of changes (its
// first, its last and how many), or the start or the end of its flapping.
struct EarlierStep {
    MailKind kind = MailKind::Change;
    dcu::DcuChange first;
    dcu::DcuChange last;
    int changes = 1;
};

// The most earlier steps an entry keeps; older ones are only counted.
inline constexpr std::size_t earlier_steps_kept = 8;

// One thing to tell: a DCU's change (its first and last within a window), the start or the end
// of its flapping, a reminder that it is still down, the summary after the start-up settle, or
// the daily summary. The entry of a DCU tells its state now; what came before in the same mail
// is in `earlier`, oldest first.
struct Entry {
    MailKind kind = MailKind::Change;
    std::string id;  // the DCU's; empty for the start-up summary
    // The texts of the single mail that tells this entry alone in the short form.
    std::string subject;
    std::string body;
    // Change: the first and the last change of the DCU in its window, and how many there were.
    // Flapping kinds: the change that started or ended it.
    dcu::DcuChange first;
    dcu::DcuChange last;
    int changes = 1;
    std::string line;  // all but Change: the entry's line in a mail of several
    std::vector<EarlierStep> earlier;
    std::size_t earlier_left_out = 0;  // steps older than `earlier`
    core::MonotonicTime queued{};
    // Retries.
    int failures = 0;
    core::MonotonicTime first_failure{};
};

// The host's local time of a UTC time; injected so that tests do not depend on the machine's zone.
using LocalTime = std::function<std::tm(core::UtcTime)>;
LocalTime host_local_time();

struct MailStyle {
    bool detailed = false;  // per change: time, last heartbeat, silence or absence, host
    std::string host;
    LocalTime local = host_local_time();
};

struct Mail {
    std::string subject;
    std::string body;
    std::vector<std::string> ids;  // the DCUs it tells about, in the order it lists them
    std::vector<Entry> entries;    // what it tells, in the order it lists them (the webhook's)
};

// What a mail says of one entry: the subject's words and the body's order are this, in the order
// of subject_forms.
enum class Told {
    Down,
    UpAndDownAgain,
    Up,
    DownAndUpAgain,
    Flapping,
    NoLongerFlapping,
    StillDown,
    Startup,
    DailySummary,
};

struct SubjectForm {
    Told told;
    std::string_view words;  // after the count: "3 DCUs DOWN", "1 DCU DOWN and UP again"
    std::string_view name;   // in the webhook's document
};

// Every subject form, in the order a mail of several lists its entries.
inline constexpr std::array<SubjectForm, 9> subject_forms{{
    {Told::Down, "DOWN", "down"},
    {Told::UpAndDownAgain, "UP and DOWN again", "up_and_down_again"},
    {Told::Up, "UP", "up"},
    {Told::DownAndUpAgain, "DOWN and UP again", "down_and_up_again"},
    {Told::Flapping, "flapping", "flapping"},
    {Told::NoLongerFlapping, "no longer flapping", "no_longer_flapping"},
    {Told::StillDown, "still DOWN", "still_down"},
    {Told::Startup, "", "startup"},
    {Told::DailySummary, "", "daily_summary"},
}};

// What the mail says of `entry`: a change by its first and last kind and whether anything came
// before it in the mail.
Told told(const Entry& entry);
const SubjectForm& subject_form(Told told);

// One entry in the short form is exactly the mail of the change ("DCU door-1 is UP"); several go
// out as one mail whose subject counts them ("3 DCUs DOWN, 1 DOWN and UP again") and whose body
// lists one line per DCU in the order of subject_forms: its state now, then what came before.
Mail render_mail(std::span<const Entry> entries, const MailStyle& style);

// "1 h 5 min", "3 min 12 s", "40 s".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace ostiar::supervision
