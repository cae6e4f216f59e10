/*
 * Reads date and time text by fixed positions and, as a separate step, turns such fields into an
 * instant. The reader checks length and separators first, takes each number through digits_at,
 * then checks the ranges, so fields come back complete or not at all. The conversion to an instant
 * checks nothing itself.
 */
#include "core/date_time_text.hpp"

#include <chrono>

namespace ostiar::core {

std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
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

std::optional<DateTimeRead> read_date_time(std::string_view text, std::string_view separators,
                                           SecondsField seconds) {
    // The size test must come first: it makes the fixed indexes below valid.
    if (text.size() < 16 || text[4] != '-' || text[7] != '-' ||
        separators.find(text[10]) == std::string_view::npos || text[13] != ':') {
        return std::nullopt;
    }
    // Text after the part read is not rejected; the returned length tells where reading stopped.
    const bool has_seconds = text.size() > 16 && text[16] == ':';
    if (!has_seconds && seconds == SecondsField::required) {
        return std::nullopt;
    }
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2);
    const auto minute = digits_at(text, 14, 2);
    // A colon commits the text to seconds: "2027-01-05 08:30:5" fails here instead of passing as
    // 08:30.
    const auto second = has_seconds ? digits_at(text, 17, 2) : std::optional(0);
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Refuses month 13 or 30 February, and 29 February outside leap years.
    if (!date.ok()) {
        return std::nullopt;
    }
    return DateTimeRead{{*year, *month, *day, *hour, *minute, *second},
                        has_seconds ? std::size_t{19} : std::size_t{16}};
}

std::time_t local_seconds(const DateTimeFields& fields) {
    std::tm local{};
    // tm counts years from 1900 and months from 0: January 2027 becomes 127 and 0.
    local.tm_year = fields.year - 1900;
    local.tm_mon = fields.month - 1;
    local.tm_mday = fields.day;
    local.tm_hour = fields.hour;
    local.tm_min = fields.minute;
    local.tm_sec = fields.second;
    local.tm_isdst = -1;  // the zone's rule for that date decides
    return std::mktime(&local);
}

}  // namespace ostiar::core
