/*
 * Turns the text of --at, or the clock when there is none, into the local time a query decides at,
 * and writes such a time back as text.
 */
#include "at_time.hpp"

#include <chrono>

#include <fmt/format.h>

#include "access/date_text.hpp"
#include "access/schedule.hpp"

namespace ostiar::cards {

std::variant<access::LocalTime, std::string> query_time(const std::optional<std::string>& at) {
    if (!at) {
        return access::local_time_of(std::chrono::system_clock::now());
    }
    const std::string_view text = *at;
    const auto date = access::parse_date(text.substr(0, 10));
    // The length is tested first, since text[10] and substr(11) need that many characters: 10 for
    // the date, a space and 5 for the clock make 16.
    const auto minute = text.size() == 16 && text[10] == ' '
                            ? access::parse_clock(text.substr(11), false)
                            : std::nullopt;
    if (!date || !minute) {
        return fmt::format("--at needs a local time 'YYYY-MM-DD HH:MM', not '{}'", text);
    }
    return access::local_time_at(*date, *minute);
}

std::string describe_time(const access::LocalTime& time) {
    // c_encoding counts from Sunday as 0, which is the order day_names is indexed in.
    return fmt::format("{} {} ({})", access::format_date(time.date),
                       access::format_clock(time.minute),
                       access::day_names[time.weekday.c_encoding()]);
}

}  // namespace ostiar::cards
