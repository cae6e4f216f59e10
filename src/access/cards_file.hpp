// The rows of cards.csv, each checked on its own: the header, the number of fields, UTF-8, the
// dates and the state. Whether the groups exist and a card comes once is the policy's to check.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/card.hpp"
#include "access/policy_problem.hpp"

namespace ostiar::access {

inline constexpr std::array<std::string_view, 6> cards_columns = {
    "card_uid", "holder", "groups", "valid_from", "valid_until", "state"};

struct CardRow {
    int line = 0;
    std::string uid;
    std::string holder;
    std::vector<std::string> groups;  // the names, split at spaces
    std::optional<std::chrono::year_month_day> valid_from;
    std::optional<std::chrono::year_month_day> valid_until;
    CardState state = CardState::active;
    std::string_view text;  // the row as the file has it, without its line break
};

// The rows of a cards.csv text, which outlives them (CardRow::text points into it); the first
// fault found as a value.
std::variant<std::vector<CardRow>, PolicyProblem> read_cards(std::string_view text);

// The fields of a row in the order of cards_columns.
std::vector<std::string> card_fields(const CardRow& row);

// The header line, without a line break.
std::string cards_header();

}  // namespace ostiar::access
