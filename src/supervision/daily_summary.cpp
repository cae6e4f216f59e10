/*
 * Tells when the day's summary is due and turns gathered facts into its mail entry. summary_due
 * both answers and records its answer in the SummaryClock it is handed, using the local day number
 * to keep one day from being told twice. until_summary gives the wait before the next look and
 * changes no state. summary_entry is independent of the timing and works from the facts and the
 * style alone.
 */
#include "supervision/daily_summary.hpp"

#include <array>

#include <fmt/format.h>

namespace ostiar::supervision {

namespace {

int minute_of_day(const std::tm& local) {
    return local.tm_hour * 60 + local.tm_min;
}

int minute_of_day(core::DayTime at) {
    return at.hour * 60 + at.minute;
}

std::string names_line(std::string_view what, const std::vector<std::string>& names) {
    return fmt::format("{}: {}", what, fmt::join(names, ", "));
}

std::string since_text(const MailStyle& style, core::UtcTime time) {
    const std::tm local = style.local(time);
    std::array<char, 64> text{};
    // strftime returns 0 when the text does not fit in the array, which gives an empty string
    // here.
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M %Z", &local);
    return std::string(text.data(), length);
}

}  // namespace

std::int64_t local_day(const std::tm& local) {
    // Days from civil (Howard Hinnant's algorithm), on the local calendar's fields.
    std::int64_t year = local.tm_year + 1900;
    const unsigned month = static_cast<unsigned>(local.tm_mon + 1);
    const unsigned day = static_cast<unsigned>(local.tm_mday);
    // January and February count as the end of the year before, so that a leap day falls last.
    // 1970-01-01 becomes year 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080;
    // 4 * 146097 + 135080 - 719468 is day 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool summary_due(SummaryClock& clock, const std::tm& local, core::DayTime at) {
    const std::int64_t today = local_day(local);
    const bool past = minute_of_day(local) >= minute_of_day(at);
    // The first look never sends. With `at` 08:00, a start at 07:30 leaves last_day empty, so a
    // look at 08:00 sends that day's summary.
    if (!clock.looked) {
        clock.looked = true;
        if (past) {
            clock.last_day = today;  // the start came after today's summary
        }
        return false;
    }
    if (!past || clock.last_day == today) {
        return false;
    }
    // The day is used up once true is returned: a second look on the same day gets false, whatever
    // became of the mail.
    clock.last_day = today;
    return true;
}

std::chrono::seconds until_summary(const std::tm& local, core::DayTime at) {
    constexpr int day = 24 * 3600;
    const int now = minute_of_day(local) * 60 + local.tm_sec;
    int left = minute_of_day(at) * 60 - now;
    // For 08:00, a look at exactly 08:00:00 has 0 left and waits 86400 s, and one at 08:00:30 has
    // -30 left and waits 86370 s. The result is never zero, so a waiting loop cannot spin.
    if (left <= 0) {
        left += day;
    }
    return std::chrono::seconds(left);
}

Entry summary_entry(const SummaryFacts& facts, const MailStyle& style) {
    std::vector<std::string> counts;
    if (!facts.down.empty()) {
        counts.push_back(fmt::format("{} of {} DCUs down", facts.down.size(), facts.watched));
    }
    if (!facts.flapping.empty()) {
        counts.push_back(fmt::format("{} flapping", facts.flapping.size()));
    }
    if (!facts.never_seen.empty()) {
        counts.push_back(fmt::format("{} never seen", facts.never_seen.size()));
    }
    if (facts.failed_count > 0) {
        counts.push_back(fmt::format("{} notification{} not sent", facts.failed_count,
                                     facts.failed_count == 1 ? "" : "s"));
    }
    std::vector<std::string> lines;
    if (!facts.down.empty()) {
        std::vector<std::string> names;
        for (const auto& [id, since] : facts.down) {
            names.push_back(fmt::format("{} (since {})", id, since_text(style, since)));
        }
        lines.push_back(names_line("Down", names));
    }
    if (!facts.flapping.empty()) {
        lines.push_back(names_line("Flapping", facts.flapping));
    }
    if (!facts.never_seen.empty()) {
        lines.push_back(names_line("Never seen", facts.never_seen));
    }
    if (facts.failed_count > 0) {
        std::string line = fmt::format("Notifications not sent since the last summary: {}",
                                       fmt::join(facts.failed, ", "));
        // failed may hold fewer names than failed_count: 20 names of 25 failures end in "and 5
        // more".
        if (facts.failed_count > facts.failed.size()) {
            line += fmt::format(" and {} more", facts.failed_count - facts.failed.size());
        }
        lines.push_back(std::move(line));
    }
    // Waiting notifications appear in the body only; they add nothing to counts and leave the
    // subject unchanged.
    if (facts.waiting > 0) {
        lines.push_back(fmt::format("Notifications waiting: {}", facts.waiting));
    }
    Entry entry;
    entry.kind = MailKind::DailySummary;
    entry.subject = counts.empty()
                        ? fmt::format("ostiar daily summary: all {} DCUs up", facts.watched)
                        : fmt::format("ostiar daily summary: {}", fmt::join(counts, ", "));
    std::string body = entry.subject + "\n\n";
    if (!lines.empty()) {
        body += fmt::format("{}\n\n", fmt::join(lines, "\n"));
    }
    entry.body = body + fmt::format("Seen by: {}", style.host);
    entry.line = entry.subject;
    return entry;
}

}  // namespace ostiar::supervision
