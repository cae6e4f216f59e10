/*
 * Parses the parts of a weekly schedule, decides whether it is open at a local time and prints it.
 * A range is two minutes of the day, and only their order tells that it passes midnight, so
 * is_open has to look at yesterday's flag as well as today's. The queries test the always flag
 * before they look at days or hours.
 */
#include "access/schedule.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "access/date_text.hpp"

namespace ostiar::access {

Schedule always_schedule() {
    Schedule schedule;
    schedule.name = std::string(always_schedule_name);
    schedule.days.fill(true);
    schedule.hours = {MinuteRange{0, minutes_per_day}};
    schedule.always = true;
    return schedule;
}

std::optional<unsigned> parse_day(std::string_view text) {
    const auto found = std::find(day_names.begin(), day_names.end(), text);
    if (found == day_names.end()) {
        return std::nullopt;
    }
    return static_cast<unsigned>(found - day_names.begin());
}

std::optional<MinuteRange> parse_range(std::string_view text) {
    // The fixed length keeps both substr calls in bounds: the begin is at 0 to 4, the dash at 5,
    // the end at 6 to 10.
    if (text.size() != 11 || text[5] != '-') {
        return std::nullopt;
    }
    const auto begin = parse_clock(text.substr(0, 5), false);
    const auto end = parse_clock(text.substr(6, 5), true);
    // Equal times must not get through: passes_midnight would take 08:00-08:00 for a range of 24
    // hours.
    if (!begin || !end || *begin == *end) {
        return std::nullopt;
    }
    return MinuteRange{*begin, *end};
}

bool is_open(const Schedule& schedule, const LocalTime& time) {
    if (schedule.always) {
        return true;
    }
    assert(time.minute >= 0 && time.minute < minutes_per_day);
    const unsigned today = time.weekday.c_encoding();
    const bool listed_today = schedule.days[today];
    // Adding 6 instead of subtracting 1 keeps the unsigned value from wrapping: Sunday 0 gives 6,
    // Saturday.
    const bool listed_yesterday = schedule.days[(today + 6) % 7];
    for (const MinuteRange& range : schedule.hours) {
        if (range.passes_midnight()) {
            // With only Friday listed and 22:00-06:00 (1320 to 360), Saturday 02:00 is minute 120
            // and open through yesterday's flag, while Friday 02:00 is closed because Thursday is
            // not listed.
            if ((listed_today && time.minute >= range.begin) ||
                (listed_yesterday && time.minute < range.end)) {
                return true;
            }
        } else if (listed_today && time.minute >= range.begin && time.minute < range.end) {
            return true;
        }
    }
    return false;
}

bool is_ever_open(const Schedule& schedule) {
    return schedule.always ||
           (!schedule.hours.empty() &&
            std::find(schedule.days.begin(), schedule.days.end(), true) != schedule.days.end());
}

std::string describe_schedule(const Schedule& schedule) {
    if (schedule.always) {
        return std::string(always_schedule_name);
    }
    if (!is_ever_open(schedule)) {
        return "never";
    }
    std::string text;
    // Monday first, as the week of a site's timetable.
    for (unsigned i = 1; i <= 7; ++i) {
        if (schedule.days[i % 7]) {
            text += fmt::format("{} ", day_names[i % 7]);
        }
    }
    for (const MinuteRange& range : schedule.hours) {
        text += fmt::format("{}-{} ", format_clock(range.begin), format_clock(range.end));
    }
    // Drops the last item's trailing space. The text cannot be empty here, since the is_ever_open
    // test has ensured a day and a range.
    text.pop_back();
    return text;
}

}  // namespace ostiar::access
