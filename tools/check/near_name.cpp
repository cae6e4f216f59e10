/*
 * Finds the closest known name by computing an edit distance to each candidate and keeping the
 * smallest that stays within a limit set by the length of the mistyped name.
 */
#include "near_name.hpp"

#include <algorithm>
#include <vector>

namespace ostiar::check {

namespace {

// Folds ASCII letters only, independent of the locale.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t allowed_edits(std::string_view name) {
    if (name.size() >= 10) {
        return 3;
    }
    return name.size() >= 5 ? 2 : 1;
}

}  // namespace

std::size_t name_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: Levenshtein plus the swap of two adjacent characters, the most
    // common slip when typing a key.
    const std::size_t width = b.size() + 1;
    // Cell (i, j) holds the edits that turn the first i characters of a into the first j of b,
    // stored row by row in one vector.
    std::vector<std::size_t> d((a.size() + 1) * width);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
    for (std::size_t i = 0; i <= a.size(); ++i) {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            // For `grnated` and `granted`, cell (4, 4) sees `na` against `an` and takes cell (2,
            // 2) plus 1, so the swap costs 1 instead of 2.
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) &&
                fold(a[i - 2]) == fold(b[j - 1])) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(a.size(), b.size());
}

std::optional<std::string_view> nearest_name(std::string_view name,
                                             std::span<const std::string_view> candidates) {
    std::optional<std::string_view> best;
    // Starting one above the limit makes the strict comparison below accept exactly the allowed
    // distances: for `prot` it starts at 2, so `port` at distance 1 is taken. The view returned
    // points into the candidate's storage, which must outlive it.
    std::size_t best_distance = allowed_edits(name) + 1;
    for (std::string_view candidate : candidates) {
        const std::size_t distance = name_distance(name, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace ostiar::check
