/*
 * Makes a LocalTime either from an instant, converted through the host's zone, or from a date and
 * minute taken as given.
 */
#include "access/local_time.hpp"

#include <cassert>
#include <ctime>

#include "access/date_text.hpp"

namespace ostiar::access {

LocalTime local_time_of(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    // The call stays outside the assert, which NDEBUG removes together with its argument.
    const bool converted = ::localtime_r(&seconds, &local) != nullptr;
    assert(converted);  // fails only for years beyond int
    (void)converted;
    LocalTime time;
    // tm counts years from 1900 and months from 0: tm_year 127 with tm_mon 2 is March 2027.
    time.date =
        std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                    std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                    std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    time.weekday = std::chrono::weekday(static_cast<unsigned>(local.tm_wday));
    // A leap second (tm_sec 60) stays in its minute.
    time.minute = local.tm_hour * 60 + local.tm_min;
    return time;
}

LocalTime local_time_at(std::chrono::year_month_day date, int minute) {
    assert(date.ok() && minute >= 0 && minute < minutes_per_day);
    // The weekday follows from the calendar date alone; no zone is consulted.
    return LocalTime{date, std::chrono::weekday(std::chrono::sys_days(date)), minute};
}

}  // namespace ostiar::access
