// The local time a query is asked at: --at 'YYYY-MM-DD HH:MM', or now.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "access/local_time.hpp"

namespace ostiar::cards {

// The time of --at, or now when it is not given; a message when it is not a local time.
std::variant<access::LocalTime, std::string> query_time(const std::optional<std::string>& at);

// '2027-01-04 08:00 (mon)'.
std::string describe_time(const access::LocalTime& time);

}  // namespace ostiar::cards
