#include "access/cards_file.hpp"

#include <fmt/format.h>

#include "access/cards_csv.hpp"
#include "access/date_text.hpp"
#include "core/utf8.hpp"

namespace ostiar::access {

namespace {

PolicyProblem fault(int line, std::string reason) {
    return PolicyProblem{std::string(cards_file_name), line, std::move(reason)};
}

std::vector<std::string> split_groups(std::string_view text) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t begin = text.find_first_not_of(' ', i);
        if (begin == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        names.emplace_back(text.substr(begin, end - begin));
        i = end;
    }
    return names;
}

// Empty text is an unbounded end; anything else must be a date.
std::variant<std::optional<std::chrono::year_month_day>, PolicyProblem> read_bound(
    std::string_view text, std::string_view column, int line) {
    if (text.empty()) {
        return std::optional<std::chrono::year_month_day>{};
    }
    const auto date = parse_date(text);
    if (!date) {
        return fault(line, fmt::format("{} '{}' is not a date YYYY-MM-DD", column, text));
    }
    return std::optional<std::chrono::year_month_day>{*date};
}

}  // namespace

std::string cards_header() {
    return fmt::format("{}", fmt::join(cards_columns, ","));
}

std::variant<std::vector<CardRow>, PolicyProblem> read_cards(std::string_view text) {
    auto parsed = parse_csv(text);
    if (const auto* error = std::get_if<CsvError>(&parsed)) {
        return fault(error->line, error->reason);
    }
    auto& records = std::get<std::vector<CsvRecord>>(parsed);
    if (records.empty()) {
        return fault(1, fmt::format("the header '{}' is missing", cards_header()));
    }
    const std::vector<std::string> header(cards_columns.begin(), cards_columns.end());
    if (records.front().fields != header) {
        return fault(records.front().line,
                     fmt::format("the header must be exactly '{}'", cards_header()));
    }
    std::vector<CardRow> rows;
    rows.reserve(records.size() - 1);
    for (std::size_t n = 1; n < records.size(); ++n) {
        CsvRecord& record = records[n];
        if (record.fields.size() != cards_columns.size()) {
            return fault(record.line, fmt::format("{} fields, expected {}", record.fields.size(),
                                                  cards_columns.size()));
        }
        if (!core::is_valid_utf8(record.text)) {
            return fault(record.line, "the line is not valid UTF-8");
        }
        CardRow row;
        row.line = record.line;
        row.text = record.text;
        row.uid = std::move(record.fields[0]);
        if (row.uid.empty()) {
            return fault(record.line, "card_uid is empty");
        }
        row.holder = std::move(record.fields[1]);
        row.groups = split_groups(record.fields[2]);
        auto from = read_bound(record.fields[3], cards_columns[3], record.line);
        if (auto* problem = std::get_if<PolicyProblem>(&from)) {
            return std::move(*problem);
        }
        row.valid_from = std::get<0>(from);
        auto until = read_bound(record.fields[4], cards_columns[4], record.line);
        if (auto* problem = std::get_if<PolicyProblem>(&until)) {
            return std::move(*problem);
        }
        row.valid_until = std::get<0>(until);
        if (row.valid_from && row.valid_until && *row.valid_until < *row.valid_from) {
            return fault(record.line, "valid_until is before valid_from");
        }
        const std::string& state = record.fields[5];
        if (state == card_state_names[0]) {
            row.state = CardState::active;
        } else if (state == card_state_names[1]) {
            row.state = CardState::blocked;
        } else {
            return fault(record.line,
                         fmt::format("state '{}' is neither 'active' nor 'blocked'", state));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> card_fields(const CardRow& row) {
    return {row.uid,
            row.holder,
            fmt::format("{}", fmt::join(row.groups, " ")),
            row.valid_from ? format_date(*row.valid_from) : std::string(),
            row.valid_until ? format_date(*row.valid_until) : std::string(),
            std::string(card_state_names[static_cast<int>(row.state)])};
}

}  // namespace ostiar::access
