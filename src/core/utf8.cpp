/*
 * Reads UTF-8 one sequence at a time: the lead byte fixes the length, then the continuation bytes
 * are folded in six bits each. The validity check walks a text by the length each decode reports
 * and stops at the first failure.
 */
#include "core/utf8.hpp"

namespace ostiar::core {

std::optional<std::uint32_t> decode_utf8(std::string_view text, std::size_t i,
                                         std::size_t& length) {
    auto c = static_cast<std::uint8_t>(text[i]);
    length = 1;
    if (c < 0x80) {
        return c;
    }
    std::uint32_t code = 0;
    // Smallest code this length may carry. C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    std::uint32_t minimum = 0;
    std::size_t size = 0;
    if ((c & 0xE0) == 0xC0) {
        size = 2, code = c & 0x1Fu, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        size = 3, code = c & 0x0Fu, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        size = 4, code = c & 0x07u, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Needs i inside the text, as the first read does; otherwise the unsigned subtraction would
    // wrap.
    if (text.size() - i < size) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < size; ++k) {
        auto next = static_cast<std::uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    length = size;
    return code;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < bytes.size(); i += length) {
        if (!decode_utf8(bytes, i, length)) {
            return false;
        }
    }
    return true;
}

}  // namespace ostiar::core
