/*
 * Turns the configuration text into a TOML table, or throws with a diagnostic that says why it
 * cannot. The text is checked for UTF-8, loses a leading byte-order mark, is checked for nesting
 * depth and only then reaches the parser. When the parser fails, describe_parse_error looks up the
 * reported line in that same text to name a duplicated key.
 */
#include "core/config_document.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/config_read.hpp"
#include "core/toml_nesting.hpp"
#include "core/utf8.hpp"

namespace ostiar::core {

namespace {

// toml++ refuses a key given twice while parsing; say which key, as for any other duplicate.
std::string describe_parse_error(const toml::parse_error& error, std::string_view text) {
    std::string_view description = error.description();
    const auto& begin = error.source().begin;
    constexpr std::string_view redefinition = "Error while parsing key-value pair: cannot redefine";
    if (description.starts_with(redefinition) && begin.line > 0) {
        std::size_t line_start = 0;
        for (std::size_t line = 1; line < begin.line && line_start != std::string_view::npos;
             ++line) {
            line_start = text.find('\n', line_start);
            line_start = line_start == std::string_view::npos ? line_start : line_start + 1;
        }
        if (line_start != std::string_view::npos) {
            std::string_view line = text.substr(line_start);
            line = line.substr(0, line.find_first_of("=\n"));
            // Only the last dotted part names the key: `a.b = 1` was cut to `a.b `, gives `b `
            // here and is trimmed to `b` below.
            std::string_view key = line.substr(
                line.find_last_of('.') == std::string_view::npos ? 0 : line.find_last_of('.') + 1);
            auto first = key.find_first_not_of(" \t\"'");
            auto last = key.find_last_not_of(" \t\"'");
            if (first != std::string_view::npos) {
                return fmt::format("duplicate field `{}`", key.substr(first, last - first + 1));
            }
        }
    }
    return fmt::format("TOML parse error: {}", description);
}

}  // namespace

toml::table parse_config_document(std::string_view text, std::string_view source_name) {
    if (!is_valid_utf8(text)) {
        throw ConfigError(
            fmt::format("could not read {}: stream did not contain valid UTF-8", source_name));
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) {
        text.remove_prefix(bom.size());
    }
    // The reader recurses per level: a file nested deeper than any configuration would overflow
    // the stack instead of failing.
    if (const auto deep = find_excess_nesting(text)) {
        throw ConfigError(fmt::format(
            "could not load {}: keys, tables or arrays nested more than {} levels deep (at line "
            "{}, column {})",
            config_file_name, max_toml_nesting, deep->line, deep->column));
    }
    try {
        return toml::parse(text, std::string_view(source_name));
    } catch (const toml::parse_error& error) {
        // text has already lost its byte-order mark, so it is what the parser counted its lines
        // in.
        fail_config(describe_parse_error(error, text), std::nullopt, error.source());
    }
}

}  // namespace ostiar::core
