// Weekly schedules: the days a schedule is open and its ranges of the day. A range whose end is
// not after its begin passes midnight: it opens on a listed day and closes on the next day,
// whether or not that day is listed. A range ending at 24:00 ends at midnight.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/local_time.hpp"

namespace ostiar::access {

struct MinuteRange {
    int begin = 0;  // minute of the day, 0 to 1439
    int end = 0;    // 1 to 1440; not after begin: the range passes midnight

    bool passes_midnight() const { return end <= begin; }
    bool operator==(const MinuteRange&) const = default;
};

struct Schedule {
    std::string name;
    // Indexed by weekday::c_encoding() (0 Sunday to 6 Saturday).
    std::array<bool, 7> days{};
    std::vector<MinuteRange> hours;
    // The built-in schedule 'always': open at every time, holidays included.
    bool always = false;
    int line = 0;  // where access.toml defines it; 0 for 'always'
};

inline constexpr std::string_view always_schedule_name = "always";

// The day names a schedule lists, in the order of weekday::c_encoding().
inline constexpr std::array<std::string_view, 7> day_names = {"sun", "mon", "tue", "wed",
                                                              "thu", "fri", "sat"};

Schedule always_schedule();

// The weekday::c_encoding() of 'mon' ... 'sun'.
std::optional<unsigned> parse_day(std::string_view text);

// 'HH:MM-HH:MM'; a range that begins where it ends is refused (it would mean nothing or all).
std::optional<MinuteRange> parse_range(std::string_view text);

// Whether the schedule is open at `time`, holidays aside.
bool is_open(const Schedule& schedule, const LocalTime& time);

// Whether the schedule is open at any time of a week (a schedule without days or hours never is).
bool is_ever_open(const Schedule& schedule);

// 'mon tue 07:00-12:30 22:00-06:00', or 'always'; 'never' for a schedule that never opens.
std::string describe_schedule(const Schedule& schedule);

}  // namespace ostiar::access
