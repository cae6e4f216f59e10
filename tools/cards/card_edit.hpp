// The new text of cards.csv for one change (add, block, unblock, remove) or a whole import, and
// what it changes card by card. Rows that do not change keep their text as the file has it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "access/cards_file.hpp"

namespace ostiar::cards {

struct CardChange {
    enum Kind { added, removed, changed } kind;
    std::string uid;
    std::string detail;  // "holder Ann Smith"; for a changed card the fields, old -> new
};

struct CardsEdit {
    std::string text;  // the whole new cards.csv
    std::vector<CardChange> changes;
};

// old_text: cards.csv as it is, none when it does not exist. The new row's fields in the order
// of cards_columns.
std::variant<CardsEdit, std::string> add_card(const std::optional<std::string>& old_text,
                                              const std::vector<std::string>& fields);

std::variant<CardsEdit, std::string> set_card_state(const std::optional<std::string>& old_text,
                                                    const std::string& uid,
                                                    access::CardState state);

std::variant<CardsEdit, std::string> remove_card(const std::optional<std::string>& old_text,
                                                 const std::string& uid);

// The import's text replaces the file as it is.
std::variant<CardsEdit, std::string> import_cards(const std::optional<std::string>& old_text,
                                                  const std::string& import_text);

// "+ 0000CAFE (Contractor 17)", "- DEADBEEF (Bob Jones)", "~ 04A1: state active -> blocked".
std::string describe(const CardChange& change);

}  // namespace ostiar::cards
