// The local wall-clock time a decision is made at. Schedules and validity dates are in the host's
// local zone (the zone of the log lines), so a decision sees the date, weekday and minute that
// the wall clock shows at the instant: on the day of a daylight-saving change a range covers
// exactly the local times that exist that day.
#pragma once

#include <chrono>

namespace ostiar::access {

struct LocalTime {
    std::chrono::year_month_day date;
    std::chrono::weekday weekday;
    int minute = 0;  // of the day, 0 to 1439
};

// The local time of `instant` in the process's zone (TZ, else /etc/localtime), via localtime_r.
LocalTime local_time_of(std::chrono::system_clock::time_point instant);

// A given local date and minute, as an operator names them ("--at '2027-03-28 02:30'"), whether
// or not that wall-clock time exists in the zone.
LocalTime local_time_at(std::chrono::year_month_day date, int minute);

}  // namespace ostiar::access
