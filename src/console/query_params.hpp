// The parameters of a request's query, as an HTML form sends them (application/x-www-form-
// urlencoded): name=value pairs joined by '&', '+' for a space, %XX for any byte. Read by the
// service's one query decoder, the one the DCU endpoints use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostiar::console {

struct QueryParams {
    std::vector<std::pair<std::string, std::string>> pairs;  // decoded, in the query's order

    // The first value of `name`; none when absent or empty (an empty form field says nothing).
    std::optional<std::string> get(std::string_view name) const;
};

// A '%' not followed by two hex digits is kept as it is; bytes that are not UTF-8 become U+FFFD.
QueryParams parse_query(std::string_view query);

}  // namespace ostiar::console
