/*
 * Works out changes to cards.csv purely in memory: old text in, new text and a list of changes
 * out, or a message that says why not. Each edit first parses the old text with current_rows.
 * Edits of one card then work on the rows' own texts and join them again under a fresh header,
 * while an import takes its text over whole and compares the two sets of rows by card. The caller
 * writes the result.
 */
#include "card_edit.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "access/cards_csv.hpp"

namespace ostiar::cards {

namespace {

using Rows = std::vector<access::CardRow>;

// The rows of the current file; none is no file.
std::variant<Rows, std::string> current_rows(const std::optional<std::string>& text) {
    // A missing file counts as one without cards, so the first add can create it. A file that does
    // not parse is refused, since rebuilding it from rows could lose what was not understood.
    if (!text) {
        return Rows{};
    }
    auto rows = access::read_cards(*text);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&rows)) {
        return fmt::format("{} cannot be changed as it is: {}", access::cards_file_name,
                           describe(*problem));
    }
    return std::move(std::get<Rows>(rows));
}

// The header is written anew and each line gets a line break, so the last one ends in one too.
std::string join_rows(const std::vector<std::string>& lines) {
    std::string text = access::cards_header() + "\n";
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

Rows::const_iterator find_row(const Rows& rows, const std::string& uid) {
    return std::find_if(rows.begin(), rows.end(),
                        [&](const access::CardRow& row) { return row.uid == uid; });
}

std::string not_there(const std::string& uid) {
    return fmt::format("card '{}' is not in {}", uid, access::cards_file_name);
}

// The fields that differ, "state active -> blocked, valid_until 2027-06-30 -> 2027-12-31".
std::string differences(const access::CardRow& before, const access::CardRow& after) {
    const auto old_fields = access::card_fields(before);
    const auto new_fields = access::card_fields(after);
    std::vector<std::string> parts;
    // Field 0 is the card itself, by which the rows were matched, so the comparison starts at 1.
    // The fields must stand in the order of cards_columns, because the same index picks the name:
    // "state 'active' -> 'blocked'".
    for (std::size_t i = 1; i < old_fields.size(); ++i) {
        if (old_fields[i] != new_fields[i]) {
            parts.push_back(fmt::format("{} '{}' -> '{}'", access::cards_columns[i], old_fields[i],
                                        new_fields[i]));
        }
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Line i belongs to row i. set_card_state and remove_card rely on this when they use a row's
// position as an index into the lines.
std::vector<std::string> texts_of(const Rows& rows) {
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const access::CardRow& row : rows) {
        lines.emplace_back(row.text);
    }
    return lines;
}

}  // namespace

std::variant<CardsEdit, std::string> add_card(const std::optional<std::string>& old_text,
                                              const std::vector<std::string>& fields) {
    auto rows = current_rows(old_text);
    if (auto* error = std::get_if<std::string>(&rows)) {
        return std::move(*error);
    }
    const Rows& existing = std::get<Rows>(rows);
    // `fields` needs at least the card and its holder; at() throws when one is missing.
    const auto found = find_row(existing, fields.at(0));
    if (found != existing.end()) {
        return fmt::format("card '{}' is already in {} (line {})", fields[0],
                           access::cards_file_name, found->line);
    }
    auto lines = texts_of(existing);
    // The new card goes last, so the existing rows keep their order and their text.
    lines.push_back(access::format_csv_record(fields));
    return CardsEdit{join_rows(lines), {CardChange{CardChange::added, fields[0], fields.at(1)}}};
}

std::variant<CardsEdit, std::string> set_card_state(const std::optional<std::string>& old_text,
                                                    const std::string& uid,
                                                    access::CardState state) {
    auto rows = current_rows(old_text);
    if (auto* error = std::get_if<std::string>(&rows)) {
        return std::move(*error);
    }
    const Rows& existing = std::get<Rows>(rows);
    const auto found = find_row(existing, uid);
    if (found == existing.end()) {
        return not_there(uid);
    }
    CardsEdit edit;
    if (found->state == state) {
        // A card already in that state gives the old text byte for byte and an empty list of
        // changes, which run_edit reports as no change. old_text holds a value here, since a row
        // was found in it.
        edit.text = *old_text;
        return edit;
    }
    access::CardRow changed = *found;
    changed.state = state;
    auto lines = texts_of(existing);
    // Only this line is formatted anew. Blocking the second of three cards rewrites lines[1] and
    // leaves lines[0] and lines[2] as they were.
    lines[static_cast<std::size_t>(found - existing.begin())] =
        access::format_csv_record(access::card_fields(changed));
    edit.text = join_rows(lines);
    edit.changes.push_back(CardChange{CardChange::changed, uid, differences(*found, changed)});
    return edit;
}

std::variant<CardsEdit, std::string> remove_card(const std::optional<std::string>& old_text,
                                                 const std::string& uid) {
    auto rows = current_rows(old_text);
    if (auto* error = std::get_if<std::string>(&rows)) {
        return std::move(*error);
    }
    const Rows& existing = std::get<Rows>(rows);
    const auto found = find_row(existing, uid);
    if (found == existing.end()) {
        return not_there(uid);
    }
    auto lines = texts_of(existing);
    // This erases from the copied lines, not from the rows, so `found` still points at the row
    // whose holder is reported below.
    lines.erase(lines.begin() + (found - existing.begin()));
    return CardsEdit{join_rows(lines), {CardChange{CardChange::removed, uid, found->holder}}};
}

// The old file must parse too, because the list of changes is a comparison with it.
std::variant<CardsEdit, std::string> import_cards(const std::optional<std::string>& old_text,
                                                  const std::string& import_text) {
    auto old_rows = current_rows(old_text);
    if (auto* error = std::get_if<std::string>(&old_rows)) {
        return std::move(*error);
    }
    auto new_rows = access::read_cards(import_text);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&new_rows)) {
        // The import's own line numbers, under the import's name.
        return fmt::format("the import is refused: line {}: {}", problem->line, problem->reason);
    }
    const Rows& before = std::get<Rows>(old_rows);
    const Rows& after = std::get<Rows>(new_rows);
    // The maps hold views of, and pointers to, rows in `before` and `after`, so neither vector may
    // change while the maps are in use.
    std::unordered_map<std::string_view, const access::CardRow*> old_by_uid;
    for (const access::CardRow& row : before) {
        old_by_uid.emplace(row.uid, &row);
    }
    std::unordered_map<std::string_view, const access::CardRow*> new_by_uid;
    // The import's text becomes the file unchanged, including its layout; the rows only serve the
    // comparison.
    CardsEdit edit{import_text, {}};
    for (const access::CardRow& row : after) {
        new_by_uid.emplace(row.uid, &row);
        const auto found = old_by_uid.find(row.uid);
        if (found == old_by_uid.end()) {
            edit.changes.push_back(CardChange{CardChange::added, row.uid, row.holder});
        } else if (access::card_fields(*found->second) != access::card_fields(row)) {
            edit.changes.push_back(
                CardChange{CardChange::changed, row.uid, differences(*found->second, row)});
        }
    }
    // Removed cards come after the added and changed ones, in the old file's order. If the old
    // file has A and B and the import has B and C, C is added first and then A is removed.
    for (const access::CardRow& row : before) {
        if (!new_by_uid.contains(row.uid)) {
            edit.changes.push_back(CardChange{CardChange::removed, row.uid, row.holder});
        }
    }
    return edit;
}

std::string describe(const CardChange& change) {
    switch (change.kind) {
        case CardChange::added:
            return fmt::format("added {} ({})", change.uid, change.detail);
        case CardChange::removed:
            return fmt::format("removed {} ({})", change.uid, change.detail);
        case CardChange::changed:
            return fmt::format("changed {}: {}", change.uid, change.detail);
    }
    // Reached only if `kind` holds none of the three values.
    return {};
}

}  // namespace ostiar::cards
