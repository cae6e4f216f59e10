// RFC 4180 CSV: records of fields separated by commas, a field optionally in double quotes (a
// quote inside doubled), quoted fields may hold commas and line breaks. Lines end with CRLF or LF;
// the last may have no line break. A UTF-8 byte order mark at the start is skipped (spreadsheet
// exports write one), and blank lines are skipped.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostiar::access {

struct CsvRecord {
    int line = 0;  // the line it starts on, from 1
    std::vector<std::string> fields;
    std::string_view text;  // the record in the parsed text, without its line break
};

struct CsvError {
    int line = 0;
    std::string reason;
};

// The records of `text`, which outlives them (CsvRecord::text points into it).
std::variant<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text);

// One record in the form parse_csv reads back: a field is quoted when it holds a comma, a
// quote, a line break, or starts or ends with a space.
std::string format_csv_record(const std::vector<std::string>& fields);

}  // namespace ostiar::access
