/*
 * Turns entries into the subject and body of one mail. render_mail sends a lone entry with a
 * single change and no past through single_mail, which keeps the entry's own wording. Otherwise it
 * sorts the entries by what they tell, writes a line for each and makes the subject from counts.
 * told gives that classification, and its numeric value serves as sort rank, as index into the
 * counts and as index into subject_forms, so these must stay in step. Times pass through the
 * style's local-time function, which lets the host's zone be replaced.
 */
#include "supervision/notification_mail.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <iterator>

#include <fmt/format.h>

namespace ostiar::supervision {

namespace {

std::string local_text(const MailStyle& style, core::UtcTime time, const char* format) {
    const std::tm local = style.local(time);
    std::array<char, 64> text{};
    // A result that does not fit makes strftime return 0, so the text is empty rather than cut
    // short.
    const std::size_t length = std::strftime(text.data(), text.size(), format, &local);
    return std::string(text.data(), length);
}

std::string clock_text(const MailStyle& style, core::UtcTime time) {
    return local_text(style, time, "%H:%M:%S");
}

std::string date_time_text(const MailStyle& style, core::UtcTime time) {
    return local_text(style, time, "%Y-%m-%d %H:%M:%S %Z");
}

std::string_view kind_word(dcu::ChangeKind kind) {
    return kind == dcu::ChangeKind::Up ? "UP" : "DOWN";
}

std::string last_heartbeat_text(const MailStyle& style, const dcu::DcuChange& change,
                                bool with_date) {
    if (!change.last_heartbeat) {
        return "never";
    }
    return with_date ? date_time_text(style, *change.last_heartbeat)
                     : clock_text(style, *change.last_heartbeat);
}

std::string_view absence_word(const dcu::DcuChange& change) {
    return change.kind == dcu::ChangeKind::Down ? "silent" : "away";
}

// The lines a single mail adds below its subject when the details are on.
std::string detail_block(const MailStyle& style, const dcu::DcuChange& change) {
    return fmt::format("DCU: {}\nChange: {} at {}\nLast heartbeat: {}\n{}: {}\nSeen by: {}",
                       change.id, kind_word(change.kind), date_time_text(style, change.at),
                       last_heartbeat_text(style, change, true),
                       change.kind == dcu::ChangeKind::Down ? "Silent for" : "Away for",
                       duration_text(change.silent_or_away), style.host);
}

// Leaves mail.entries empty; render_mail fills it in afterwards.
Mail single_mail(const Entry& entry, const MailStyle& style) {
    Mail mail{entry.subject, entry.body, {}, {}};
    if (!entry.id.empty()) {
        mail.ids.push_back(entry.id);
    }
    // An empty first.id marks an entry with no change behind it, which has nothing for the detail
    // block to show.
    if (style.detailed && !entry.first.id.empty()) {
        mail.body = fmt::format("{}\n\n{}", entry.subject, detail_block(style, entry.last));
    } else if (style.detailed && entry.kind == MailKind::Startup) {
        mail.body = fmt::format("{}\n\nSeen by: {}", entry.subject, style.host);
    }
    return mail;
}

// Where an entry stands in a mail of several: its subject form's place.
std::size_t rank(const Entry& entry) {
    return static_cast<std::size_t>(told(entry));
}

// "DOWN 10:02:11, UP 10:02:40 (3 changes)": a run of changes by its first and its last.
std::string changes_text(const MailStyle& style, const dcu::DcuChange& first,
                         const dcu::DcuChange& last, int changes) {
    std::string text = fmt::format("{} {}", kind_word(first.kind), clock_text(style, first.at));
    // One change shows only its own time, two show both, and from three on the number is added
    // because those in between are not listed.
    if (changes > 1) {
        text += fmt::format(", {} {}", kind_word(last.kind), clock_text(style, last.at));
    }
    if (changes > 2) {
        text += fmt::format(" ({} changes)", changes);
    }
    return text;
}

std::string step_text(const MailStyle& style, const EarlierStep& step) {
    switch (step.kind) {
        case MailKind::Flapping:
            return fmt::format("flapping from {}", clock_text(style, step.last.at));
        case MailKind::NoLongerFlapping:
            return fmt::format("no longer flapping, {} since {}", kind_word(step.last.kind),
                               clock_text(style, step.last.at));
        case MailKind::Reminder:
            return fmt::format("still DOWN since {}", clock_text(style, step.last.at));
        case MailKind::Change:
        case MailKind::Startup:
        case MailKind::DailySummary:
            // These kinds have no wording of their own as a step and are told as a run of changes.
            break;
    }
    return changes_text(style, step.first, step.last, step.changes);
}

// "before: DOWN 10:00:00, UP 10:00:10; flapping from 10:00:20", oldest first.
std::string earlier_text(const Entry& entry, const MailStyle& style) {
    std::vector<std::string> steps;
    // The left-out events are older than the steps still held, so their count comes first.
    if (entry.earlier_left_out > 0) {
        steps.push_back(fmt::format("{} earlier events", entry.earlier_left_out));
    }
    for (const EarlierStep& step : entry.earlier) {
        steps.push_back(step_text(style, step));
    }
    return fmt::format("before: {}", fmt::join(steps, "; "));
}

std::string entry_line(const Entry& entry, const MailStyle& style) {
    std::string line;
    // Other kinds bring a finished line; only changes have theirs built here, from the first and
    // last of the run.
    if (entry.kind != MailKind::Change) {
        line = entry.line;
    } else if (entry.first.id.empty()) {
        return entry.subject;  // a message with no change behind it
    } else {
        line = fmt::format("{}: {}", entry.id,
                           changes_text(style, entry.first, entry.last, entry.changes));
        if (style.detailed) {
            line += fmt::format("\n  last heartbeat {}, {} {}",
                                last_heartbeat_text(style, entry.last, false),
                                absence_word(entry.last), duration_text(entry.last.silent_or_away));
        }
    }
    // The past may be present as steps, as a bare count or as both, so either one is enough to add
    // the line.
    if (!entry.earlier.empty() || entry.earlier_left_out > 0) {
        line += "\n  " + earlier_text(entry, style);
    }
    return line;
}

std::string count_subject(const std::array<std::size_t, subject_forms.size()>& counts) {
    std::vector<std::string> parts;
    if (counts[static_cast<std::size_t>(Told::Startup)] > 0) {
        parts.emplace_back("ostiar started");
    }
    if (counts[static_cast<std::size_t>(Told::DailySummary)] > 0) {
        parts.emplace_back("daily summary");
    }
    // Only the first count names the unit: counts of 2 and 1 read "2 DCUs ..., 1 ...", each
    // followed by its form's words.
    bool first_count = true;
    for (const SubjectForm& form : subject_forms) {
        const std::size_t count = counts[static_cast<std::size_t>(form.told)];
        // Forms without words are skipped here, as are those that no entry falls under.
        if (count == 0 || form.words.empty()) {
            continue;
        }
        if (first_count) {
            parts.push_back(fmt::format("{} DCU{} {}", count, count == 1 ? "" : "s", form.words));
            first_count = false;
        } else {
            parts.push_back(fmt::format("{} {}", count, form.words));
        }
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

Told told(const Entry& entry) {
    switch (entry.kind) {
        case MailKind::Change: {
            // A DCU that went down and came up within one entry has 2 changes and ends Up, so it
            // is told as DownAndUpAgain. A single change counts as "again" too once an earlier
            // step is held.
            const bool again = entry.changes > 1 || !entry.earlier.empty();
            if (entry.last.kind == dcu::ChangeKind::Down) {
                return again ? Told::UpAndDownAgain : Told::Down;
            }
            return again ? Told::DownAndUpAgain : Told::Up;
        }
        case MailKind::Flapping:
            return Told::Flapping;
        case MailKind::NoLongerFlapping:
            return Told::NoLongerFlapping;
        case MailKind::Reminder:
            return Told::StillDown;
        case MailKind::Startup:
            return Told::Startup;
        case MailKind::DailySummary:
            return Told::DailySummary;
    }
    // Reached only by a value outside the kinds listed above.
    return Told::Startup;
}

const SubjectForm& subject_form(Told told) {
    const SubjectForm& form = subject_forms[static_cast<std::size_t>(told)];
    // The table is indexed by value, so its rows must follow the order of Told; reordering either
    // one alone trips this.
    assert(form.told == told);
    return form;
}

LocalTime host_local_time() {
    return [](core::UtcTime time) {
        // Rounding down keeps a time with a fraction in the second it belongs to, before 1970 as
        // well: -0.5 s becomes -1, not 0.
        const std::time_t seconds =
            std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
        std::tm local{};
        // localtime_r fills the caller's own struct, so threads do not share a result as they
        // would with localtime.
        localtime_r(&seconds, &local);
        return local;
    };
}

// Shows at most the two largest units and drops the rest without rounding: 90061 s gives "1 d 1
// h". A zero second unit is left out, so 3605 s gives "1 h". Negative durations read "0 s".
std::string duration_text(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    auto total = duration_cast<seconds>(duration).count();
    if (total < 0) {
        total = 0;
    }
    const long long day = total / 86400;
    const long long hour = total % 86400 / 3600;
    const long long minute = total % 3600 / 60;
    const long long second = total % 60;
    if (day > 0) {
        return hour > 0 ? fmt::format("{} d {} h", day, hour) : fmt::format("{} d", day);
    }
    if (hour > 0) {
        return minute > 0 ? fmt::format("{} h {} min", hour, minute) : fmt::format("{} h", hour);
    }
    if (minute > 0) {
        return second > 0 ? fmt::format("{} min {} s", minute, second)
                          : fmt::format("{} min", minute);
    }
    return fmt::format("{} s", second);
}

Mail render_mail(std::span<const Entry> entries, const MailStyle& style) {
    assert(!entries.empty());
    // One entry is not enough for the short form: if it has collapsed several changes or holds a
    // past, its own subject and body tell only the latest, so it takes the longer way below.
    if (entries.size() == 1 && entries.front().changes == 1 && entries.front().earlier.empty() &&
        entries.front().earlier_left_out == 0) {
        Mail mail = single_mail(entries.front(), style);
        mail.entries.assign(entries.begin(), entries.end());
        return mail;
    }
    // Sorting pointers spares copying entries while ordering; they stay valid because the span's
    // entries are not touched here.
    std::vector<const Entry*> ordered;
    for (const Entry& entry : entries) {
        ordered.push_back(&entry);
    }
    // The sort is stable so that entries of equal rank keep the order in which they were given.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Entry* a, const Entry* b) { return rank(*a) < rank(*b); });
    std::array<std::size_t, subject_forms.size()> counts{};
    Mail mail;
    std::vector<std::string> lines;
    // Lines, ids and entries are filled in the same sorted order. An entry without an id still
    // gets its line and its count but adds nothing to mail.ids.
    for (const Entry* entry : ordered) {
        ++counts[rank(*entry)];
        lines.push_back(entry_line(*entry, style));
        if (!entry->id.empty()) {
            mail.ids.push_back(entry->id);
        }
        mail.entries.push_back(*entry);
    }
    mail.subject = count_subject(counts);
    mail.body = fmt::format("{}", fmt::join(lines, "\n"));
    // The host is named once below all the lines, not per entry.
    if (style.detailed) {
        mail.body += fmt::format("\n\nSeen by: {}", style.host);
    }
    return mail;
}

}  // namespace ostiar::supervision
