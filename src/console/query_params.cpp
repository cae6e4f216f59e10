#include "console/query_params.hpp"

#include "dcu/query.hpp"

namespace ostiar::console {

std::optional<std::string> QueryParams::get(std::string_view name) const {
    for (const auto& [key, value] : pairs) {
        if (key == name) {
            return value.empty() ? std::nullopt : std::optional<std::string>(value);
        }
    }
    return std::nullopt;
}

std::string decode_form_text(std::string_view text) {
    std::string scratch;
    return std::string(dcu::decode_form_component(text, scratch));
}

QueryParams parse_query(std::string_view query) {
    return QueryParams{dcu::parse_form_urlencoded(query)};
}

}  // namespace ostiar::console
