// One card of cards.csv.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostiar::access {

enum class CardState { active, blocked };

inline constexpr std::string_view card_state_names[] = {"active", "blocked"};

struct Card {
    std::string uid;  // compared byte for byte, as the master list is
    std::string holder;
    std::vector<std::uint32_t> groups;  // indices into AccessPolicy::groups, in the file's order
    // Local dates, both inclusive; empty: unbounded.
    std::optional<std::chrono::year_month_day> valid_from;
    std::optional<std::chrono::year_month_day> valid_until;
    CardState state = CardState::active;
    int line = 0;  // in cards.csv
};

}  // namespace ostiar::access
