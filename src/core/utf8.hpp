#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostiar::core {

// Decodes the code point starting at text[i] and sets length to its size in bytes. Empty (with
// length 1) when the byte there does not start a valid sequence: overlong forms, surrogates and
// values above U+10FFFF are invalid. Written by hand: none of our libraries offers it.
std::optional<std::uint32_t> decode_utf8(std::string_view text, std::size_t i, std::size_t& length);

bool is_valid_utf8(std::string_view bytes);

}  // namespace ostiar::core
