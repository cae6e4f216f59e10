// Times as an operator types and reads them: the host's local time, to the minute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostiar::status {

// 'YYYY-MM-DD HH:MM' ('T' may stand for the space, ':SS' may follow) in the host's zone, as
// seconds since the epoch; none for any other form or a date that does not exist.
std::optional<std::int64_t> parse_local_time(std::string_view text);

// A UTC time as the service writes it ("2027-01-05T17:00:00Z") as 'YYYY-MM-DD HH:MM' in the
// host's zone; the text itself when it is not one.
std::string local_minute_text(std::string_view utc);

// The seconds since the epoch of a UTC time as the service writes it.
std::optional<std::int64_t> parse_utc_seconds(std::string_view utc);

}  // namespace ostiar::status
