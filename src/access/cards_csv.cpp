#include "access/cards_csv.hpp"

#include <cassert>

namespace ostiar::access {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool at_line_break(std::string_view text, std::size_t i) {
    return text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

std::size_t line_break_size(std::string_view text, std::size_t i) {
    return text[i] == '\n' ? 1 : 2;
}

}  // namespace

std::variant<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text) {
    std::vector<CsvRecord> records;
    std::size_t i = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    int line = 1;
    while (i < text.size()) {
        if (at_line_break(text, i)) {
            i += line_break_size(text, i);
            ++line;
            continue;
        }
        CsvRecord record;
        record.line = line;
        const std::size_t record_start = i;
        bool record_ends = false;
        while (!record_ends) {
            std::string field;
            if (i < text.size() && text[i] == '"') {
                const int quote_line = line;
                ++i;
                while (true) {
                    if (i >= text.size()) {
                        return CsvError{quote_line, "a quoted field is not closed"};
                    }
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == '\n') {
                        ++line;
                    }
                    field += text[i++];
                }
                if (i < text.size() && text[i] != ',' && !at_line_break(text, i)) {
                    return CsvError{line, "text after the closing quote of a field"};
                }
            } else {
                while (i < text.size() && text[i] != ',' && !at_line_break(text, i)) {
                    if (text[i] == '"') {
                        return CsvError{line, "a quote inside a field that is not quoted"};
                    }
                    if (text[i] == '\r') {
                        return CsvError{line, "a carriage return without a line feed"};
                    }
                    field += text[i++];
                }
            }
            record.fields.push_back(std::move(field));
            if (i < text.size() && text[i] == ',') {
                ++i;
            } else {
                record_ends = true;
            }
        }
        record.text = text.substr(record_start, i - record_start);
        records.push_back(std::move(record));
        if (i < text.size()) {
            assert(at_line_break(text, i));
            i += line_break_size(text, i);
            ++line;
        }
    }
    return records;
}

std::string format_csv_record(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t n = 0; n < fields.size(); ++n) {
        const std::string& field = fields[n];
        if (n > 0) {
            line += ',';
        }
        const bool quoted = field.find_first_of(",\"\r\n") != std::string::npos ||
                            (!field.empty() && (field.front() == ' ' || field.back() == ' '));
        if (!quoted) {
            line += field;
            continue;
        }
        line += '"';
        for (char c : field) {
            if (c == '"') {
                line += '"';
            }
            line += c;
        }
        line += '"';
    }
    return line;
}

}  // namespace ostiar::access
