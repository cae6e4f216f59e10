/*
 * Converts between the host's local time, as an operator types and reads it, and the UTC text and
 * epoch seconds the service uses. Both parsers go through read_fields for the form and differ in
 * the zone they apply: parse_local_time the host's, parse_utc_seconds none. local_minute_text
 * builds on the latter and then lets the C library apply the host's zone.
 */
#include "local_time_text.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/date_time_text.hpp"

namespace ostiar::status {

namespace {

// Exactly "YYYY-MM-DD?HH:MM" or "YYYY-MM-DD?HH:MM:SS", with one of `separators` for the '?'.
std::optional<core::DateTimeFields> read_fields(std::string_view text,
                                                std::string_view separators) {
    const auto moment = core::read_date_time(text, separators, core::SecondsField::optional);
    // A valid start is not enough: anything left over after the date and time makes the whole text
    // invalid.
    if (!moment || moment->length != text.size()) {
        return std::nullopt;
    }
    return moment->fields;
}

}  // namespace

std::optional<std::int64_t> parse_local_time(std::string_view text) {
    const std::optional<core::DateTimeFields> fields = read_fields(text, " T");
    if (!fields) {
        return std::nullopt;
    }
    const std::time_t seconds = core::local_seconds(*fields);
    // The value -1 stands for failure here, so a time exactly one second before the epoch is
    // refused as well.
    if (seconds == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
}

std::optional<std::int64_t> parse_utc_seconds(std::string_view utc) {
    // The service writes a fraction only when there is one; the minute is all that is shown.
    const std::size_t end = std::min(utc.find('.'), utc.size() - (utc.ends_with('Z') ? 1 : 0));
    if (!utc.ends_with('Z')) {
        return std::nullopt;
    }
    const std::optional<core::DateTimeFields> fields = read_fields(utc.substr(0, end), "T");
    if (!fields) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // Pure calendar arithmetic, untouched by the host's zone: "2027-01-05T17:00:00Z" gives
    // 1799168400. The variable hides the type of the same name, hence the full std::chrono::day.
    const sys_days day{year_month_day{year{fields->year},
                                      month{static_cast<unsigned>(fields->month)},
                                      std::chrono::day{static_cast<unsigned>(fields->day)}}};
    return (day + hours(fields->hour) + minutes(fields->minute) + seconds(fields->second))
        .time_since_epoch()
        .count();
}

std::string local_minute_text(std::string_view utc) {
    const std::optional<std::int64_t> seconds = parse_utc_seconds(utc);
    if (!seconds) {
        return std::string(utc);
    }
    const std::time_t time = static_cast<std::time_t>(*seconds);
    std::tm local{};
    localtime_r(&time, &local);
    // tm counts years from 1900 and months from 0. Seconds are dropped, not rounded.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min);
}

}  // namespace ostiar::status
