/*
 * Turns one or more notifier entries into the subject, body and ids of one mail. A lone entry with
 * a single change keeps its own subject and, without details, its own body; otherwise the entries
 * are sorted by rank, each gives its text to the body, and the subject counts them. The rank is
 * also the index into those counts, so the sort order and the array layout must change together.
 * Times go through the style's local-time function.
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
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string
    // here.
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

Mail single_mail(const Entry& entry, const MailStyle& style) {
    Mail mail{entry.subject, entry.body, {}};
    if (!entry.id.empty()) {
        mail.ids.push_back(entry.id);
    }
    // An empty id in `first` marks an entry with no change behind it, which has no details to show
    // and keeps its own body unless it is the startup message.
    if (style.detailed && !entry.first.id.empty()) {
        mail.body = fmt::format("{}\n\n{}", entry.subject, detail_block(style, entry.last));
    } else if (style.detailed && entry.kind == MailKind::Startup) {
        mail.body = fmt::format("{}\n\nSeen by: {}", entry.subject, style.host);
    }
    return mail;
}

// Where an entry stands in a mail of several: DOWN first, then UP, flapping, the rest.
int rank(const Entry& entry) {
    switch (entry.kind) {
        case MailKind::Change:
            return entry.last.kind == dcu::ChangeKind::Down ? 0 : 1;
        case MailKind::Flapping:
            return 2;
        case MailKind::NoLongerFlapping:
            return 3;
        case MailKind::Startup:
            return 4;
    }
    // Reached only by a value outside the enumeration; the result must stay below 5 because it
    // indexes the counts.
    return 4;
}

std::string entry_line(const Entry& entry, const MailStyle& style) {
    if (entry.kind != MailKind::Change) {
        return entry.line;
    }
    if (entry.first.id.empty()) {
        return entry.subject;  // a message with no change behind it
    }
    std::string line = fmt::format("{}: {} {}", entry.id, kind_word(entry.first.kind),
                                   clock_text(style, entry.first.at));
    // The first and last change stand for the whole series: with three changes the line may read
    // "7: DOWN 10:00:00, DOWN 10:09:00 (3 changes)". Two changes are both shown, so they need no
    // count.
    if (entry.changes > 1) {
        line +=
            fmt::format(", {} {}", kind_word(entry.last.kind), clock_text(style, entry.last.at));
    }
    if (entry.changes > 2) {
        line += fmt::format(" ({} changes)", entry.changes);
    }
    if (style.detailed) {
        line += fmt::format("\n  last heartbeat {}, {} {}",
                            last_heartbeat_text(style, entry.last, false), absence_word(entry.last),
                            duration_text(entry.last.silent_or_away));
    }
    return line;
}

// Counts of {2, 1, 0, 0, 1} give "ostiar started, 2 DCUs DOWN, 1 UP": the startup comes first
// although its line is last in the body, zero counts are skipped, and only the first count carries
// the noun.
std::string count_subject(const std::array<std::size_t, 5>& counts) {
    static constexpr std::array<std::string_view, 5> words{"DOWN", "UP", "flapping",
                                                           "no longer flapping", ""};
    std::vector<std::string> parts;
    if (counts[4] > 0) {
        parts.emplace_back("ostiar started");
    }
    bool first_count = true;
    for (std::size_t i = 0; i < 4; ++i) {
        if (counts[i] == 0) {
            continue;
        }
        if (first_count) {
            parts.push_back(
                fmt::format("{} DCU{} {}", counts[i], counts[i] == 1 ? "" : "s", words[i]));
            first_count = false;
        } else {
            parts.push_back(fmt::format("{} {}", counts[i], words[i]));
        }
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

LocalTime host_local_time() {
    return [](core::UtcTime time) {
        // Floor rounds down for times before 1970 as well, where a plain cast would round towards
        // zero.
        const std::time_t seconds =
            std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
        std::tm local{};
        // Writes into the caller's own tm, whereas localtime would share one static buffer between
        // threads.
        localtime_r(&seconds, &local);
        return local;
    };
}

// Shows at most the two largest neighbouring units and drops the rest without rounding: 93784 s is
// "1 d 2 h", 3605 s is "1 h" and 125 s is "2 min 5 s".
std::string duration_text(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    auto total = duration_cast<seconds>(duration).count();
    // A negative duration, as from a clock set back, reads "0 s".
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
    // A lone entry that gathered several changes takes the path below, since its own subject and
    // body would not show the series.
    if (entries.size() == 1 && entries.front().changes == 1) {
        return single_mail(entries.front(), style);
    }
    // Pointers into the caller's span, so sorting neither copies the entries nor reorders them for
    // the caller.
    std::vector<const Entry*> ordered;
    for (const Entry& entry : entries) {
        ordered.push_back(&entry);
    }
    // Stable, so entries of equal rank keep the order they were given in.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Entry* a, const Entry* b) { return rank(*a) < rank(*b); });
    std::array<std::size_t, 5> counts{};
    Mail mail;
    std::vector<std::string> lines;
    for (const Entry* entry : ordered) {
        ++counts[static_cast<std::size_t>(rank(*entry))];
        lines.push_back(entry_line(*entry, style));
        // Ids follow the sorted order, and entries without one add a line but no id.
        if (!entry->id.empty()) {
            mail.ids.push_back(entry->id);
        }
    }
    mail.subject = count_subject(counts);
    mail.body = fmt::format("{}", fmt::join(lines, "\n"));
    if (style.detailed) {
        mail.body += fmt::format("\n\nSeen by: {}", style.host);
    }
    return mail;
}

}  // namespace ostiar::supervision
