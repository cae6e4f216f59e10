// Long inputs built from a repeated piece: deep nesting, oversized fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostiar::testing {

inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace ostiar::testing
