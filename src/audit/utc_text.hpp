// The trail's time column: UTC in ISO 8601 to the millisecond, "2027-01-05T08:12:33.120Z". Fixed
// width, so text order is time order and an index on the text serves time ranges; SQLite's own
// date functions read it (datetime(time, 'localtime')).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace ostiar::audit {

// Cut to the millisecond, towards the past.
std::string utc_text(core::UtcTime time);

// The inverse of utc_text; nullopt for any other form.
std::optional<core::UtcTime> parse_utc_text(std::string_view text);

}  // namespace ostiar::audit
