/*
 * Decodes a query into pairs and finds values by a scan in their order.
 */
#include "console/query_params.hpp"

#include "dcu/query.hpp"

namespace ostiar::console {

std::optional<std::string> QueryParams::get(std::string_view name) const {
    for (const auto& [key, value] : pairs) {
        if (key == name) {
            // The first match decides: "a=&a=1" gives none for "a".
            return value.empty() ? std::nullopt : std::optional<std::string>(value);
        }
    }
    return std::nullopt;
}

QueryParams parse_query(std::string_view query) {
    return QueryParams{dcu::parse_form_urlencoded(query)};
}

}  // namespace ostiar::console
