// Which known name a mistyped one was probably meant to be.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ostiar::check {

// Edits (insert, delete, replace, swap two neighbours) from one name to the other, ignoring ASCII
// letter case: `Port` and `port` are 0 apart, `grnated` and `granted` 1.
std::size_t name_distance(std::string_view a, std::string_view b);

// The candidate nearest to name, when it is near enough to be a likely typing slip: 1 edit for
// short names, 2 from 5 characters, 3 from 10. The first of equally near candidates wins.
std::optional<std::string_view> nearest_name(std::string_view name,
                                             std::span<const std::string_view> candidates);

}  // namespace ostiar::check
