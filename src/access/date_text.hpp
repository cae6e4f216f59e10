// The calendar texts of the access files: local dates 'YYYY-MM-DD' and clock times 'HH:MM'.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostiar::access {

inline constexpr int minutes_per_day = 24 * 60;

// A real date in exactly the form 'YYYY-MM-DD'; empty otherwise ('2027-02-30', '2027-1-5').
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// The minute of the day of exactly 'HH:MM', 00:00 to 23:59, or 24:00 (1440) when `end` is set:
// the end of a range that stops at midnight.
std::optional<int> parse_clock(std::string_view text, bool end);

std::string format_date(std::chrono::year_month_day date);
std::string format_clock(int minute);

}  // namespace ostiar::access
