#include "local_time_text.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace ostiar::status {

namespace {

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

struct Fields {
    int year, month, day, hour, minute, second;
};

// Exactly "YYYY-MM-DD?HH:MM" or "YYYY-MM-DD?HH:MM:SS", with one of `separators` for the '?'.
std::optional<Fields> read_fields(std::string_view text, std::string_view separators) {
    if (text.size() < 16 || text[4] != '-' || text[7] != '-' ||
        separators.find(text[10]) == std::string_view::npos || text[13] != ':') {
        return std::nullopt;
    }
    Fields fields{};
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    std::optional<int> second = 0;
    std::string_view rest = text.substr(16);
    if (rest.starts_with(':')) {
        second = digits(text, 17, 2);
        rest = rest.substr(std::min<std::size_t>(3, rest.size()));
    }
    if (!year || !month || !day || !hour || !minute || !second || !rest.empty() || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    fields = {*year, *month, *day, *hour, *minute, *second};
    return fields;
}

}  // namespace

std::optional<std::int64_t> parse_local_time(std::string_view text) {
    const std::optional<Fields> fields = read_fields(text, " T");
    if (!fields) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = fields->year - 1900;
    local.tm_mon = fields->month - 1;
    local.tm_mday = fields->day;
    local.tm_hour = fields->hour;
    local.tm_min = fields->minute;
    local.tm_sec = fields->second;
    local.tm_isdst = -1;  // the zone's rule for that date decides
    const std::time_t seconds = std::mktime(&local);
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
    const std::optional<Fields> fields = read_fields(utc.substr(0, end), "T");
    if (!fields) {
        return std::nullopt;
    }
    using namespace std::chrono;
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
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min);
}

}  // namespace ostiar::status
