// The fixed-width date and time texts this system reads: "2027-01-05T10:02:33Z" in its files and
// answers, "2027-01-05 08:30" as an operator types it. One reader, so that every place accepts
// exactly the same forms and dates.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

namespace ostiar::core {

// The `count` decimal digits at `at`; none when the text ends first or one is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count);

struct DateTimeFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

enum class SecondsField { required, optional };

struct DateTimeRead {
    DateTimeFields fields;
    std::size_t length = 0;  // of the text read: 16 without seconds, 19 with them
};

// "YYYY-MM-DD?HH:MM:SS" at the start of `text`, one of `separators` for the '?'; the seconds may
// be left out when `seconds` says so. None for any other form, a time past 23:59:59 or a date
// that does not exist.
std::optional<DateTimeRead> read_date_time(std::string_view text, std::string_view separators,
                                           SecondsField seconds);

// The instant of a local wall-clock time in the host's zone, as mktime finds it: fields past their
// range carry over (day 32 is the next month's first), a time that a daylight-saving change
// skipped moves past the gap. -1 when there is no such instant.
std::time_t local_seconds(const DateTimeFields& fields);

}  // namespace ostiar::core
