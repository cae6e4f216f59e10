/*
 * Turns the text of a period's bound into an instant and prints instants back as local time.
 * parse_time_bound tries a span first, then the two day words, then the date forms; text that fits
 * none ends in one error that quotes it. Whole days and months become local calendar fields with
 * `after` added, and local_instant leaves the carry to mktime. Local results depend on the
 * process's time zone.
 */
#include "audit/time_bound.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/date_time_text.hpp"

namespace ostiar::audit {

namespace {

using namespace std::chrono;

// The local time's instant; mktime moves a time that a DST change skipped past the gap.
core::UtcTime local_instant(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0) {
    // The day may run past the month's end, the month past December: mktime carries them over.
    return core::UtcTime(seconds(core::local_seconds({year, month, day, hour, minute, second})));
}

// floor, not a cast, keeps a time before 1970 in its own second: -0.5 s gives -1, not 0.
std::tm local_fields(core::UtcTime time) {
    const std::time_t seconds_since = floor<seconds>(time).time_since_epoch().count();
    std::tm fields{};
    localtime_r(&seconds_since, &fields);
    return fields;
}

// Refuses days such as 2027-02-30, which mktime would silently carry over to 2 March.
std::optional<year_month_day> valid_date(int year_value, int month_value, int day_value) {
    const year_month_day date{year{year_value}, month{unsigned(month_value)},
                              day{unsigned(day_value)}};
    return date.ok() ? std::optional(date) : std::nullopt;
}

// Everything before the last character must be the count: 7d reads as 7 and d, while 7.5d, 0d and
// -7d give nullopt.
std::optional<core::UtcTime> relative(std::string_view text, core::UtcTime now) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    long count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size() - 1, count);
    if (error != std::errc() || end != text.data() + text.size() - 1 || count <= 0 ||
        count > 100'000) {
        return std::nullopt;
    }
    switch (text.back()) {
        case 'w':
            return now - weeks(count);
        case 'd':
            return now - days(count);
        case 'h':
            return now - hours(count);
        case 'm':
            return now - minutes(count);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::variant<core::UtcTime, TimeBoundError> parse_time_bound(std::string_view text, Bound bound,
                                                             core::UtcTime now) {
    // An end is the start of the next day or month, so `after` moves that field by one: until
    // 2027-01-31 asks for 32 January, which is 1 February 00:00, and until 2027-12 asks for month
    // 13, which is January 2028.
    const int after = bound == Bound::until ? 1 : 0;
    // A span already names a moment, so the bound does not shift it.
    if (auto moment = relative(text, now)) {
        return *moment;
    }
    if (text == "today" || text == "yesterday") {
        const std::tm local = local_fields(now);
        const int offset = text == "yesterday" ? -1 : 0;
        return local_instant(local.tm_year + 1900, local.tm_mon + 1,
                             local.tm_mday + offset + after);
    }
    const auto year_value = core::digits_at(text, 0, 4);
    const auto month_value = core::digits_at(text, 5, 2);
    if (year_value && month_value && text[4] == '-' && *month_value >= 1 && *month_value <= 12) {
        if (text.size() == 7) {
            return local_instant(*year_value, *month_value + after, 1);
        }
        const auto day_value = core::digits_at(text, 8, 2);
        if (text.size() >= 10 && text[7] == '-' && day_value &&
            valid_date(*year_value, *month_value, *day_value)) {
            if (text.size() == 10) {
                return local_instant(*year_value, *month_value, *day_value + after);
            }
            const auto moment = core::read_date_time(text, " T", core::SecondsField::optional);
            // The whole text must be used up; a date and time with more behind it falls through to
            // the error.
            if (moment && moment->length == text.size()) {
                const core::DateTimeFields& at = moment->fields;
                return local_instant(at.year, at.month, at.day, at.hour, at.minute, at.second);
            }
        }
    }
    return TimeBoundError{fmt::format(
        "'{}' is not a time: give a date (2027-01-05), a month (2027-01), a date and time "
        "(2027-01-05 08:30), today, yesterday, or a span before now (7d, 12h, 30m, 2w)",
        text)};
}

std::string local_text(core::UtcTime time) {
    const std::tm local = local_fields(time);
    // The remainder after floor is 0 to 999 even before 1970, and belongs to the second
    // local_fields chose.
    const auto millis = duration_cast<milliseconds>(time - floor<seconds>(time)).count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       millis);
}

std::string local_iso_text(core::UtcTime time) {
    const std::tm local = local_fields(time);
    std::string text = local_text(time);
    text[10] = 'T';
    // The sign is kept apart from the magnitude because the hours alone could lose it: -1800 s is
    // -30 minutes, 0 hours and 30, printed as -00:30.
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", text, offset < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
}

}  // namespace ostiar::audit
