// How deep a TOML document nests, found before it is parsed. The TOML reader recurses once per
// level of a dotted key, a table header or a nested array or inline table, so a file of a few
// hundred kilobytes could overflow the stack: such a file is refused before the reader sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostiar::core {

// Deeper than any configuration this service reads, far below what would exhaust a stack.
inline constexpr std::size_t max_toml_nesting = 64;

struct TextPosition {
    std::size_t line = 1;    // from 1
    std::size_t column = 1;  // from 1, in bytes
};

// Where the document first nests deeper than `limit` levels: each part of a dotted key (in a
// table header, before `=` or inside an inline table) and each array or inline table counts one
// level. Strings and comments are skipped. Empty when it stays within the limit. A document that
// is not valid TOML is measured as far as it can be; the reader reports its fault afterwards.
std::optional<TextPosition> find_excess_nesting(std::string_view text,
                                                std::size_t limit = max_toml_nesting);

}  // namespace ostiar::core
