/*
 * Converts between an instant and the trail's 24-character UTC text by calendar arithmetic alone,
 * without the host's time zone.
 */
#include "audit/utc_text.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/date_time_text.hpp"

namespace ostiar::audit {

std::string utc_text(core::UtcTime time) {
    using namespace std::chrono;
    // floor goes down before 1970 too: half a millisecond before the epoch gives
    // 1969-12-31T23:59:59.999Z, where a cast would give 1970.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::optional<core::UtcTime> parse_utc_text(std::string_view text) {
    using namespace std::chrono;
    constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    // Only the separators are compared here; a 0 in the shape marks a digit's place, which is left
    // to the two reads below.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] != '0' && text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    const auto moment = core::read_date_time(text, "T", core::SecondsField::required);
    // The milliseconds stand at offsets 20 to 22, between the dot and the Z.
    const auto ms = core::digits_at(text, 20, 3);
    if (!moment || !ms) {
        return std::nullopt;
    }
    const core::DateTimeFields& at = moment->fields;
    const year_month_day date{year{at.year}, month{unsigned(at.month)}, day{unsigned(at.day)}};
    return core::UtcTime(sys_days(date).time_since_epoch() + hours(at.hour) + minutes(at.minute) +
                         seconds(at.second) + milliseconds(*ms));
}

}  // namespace ostiar::audit
