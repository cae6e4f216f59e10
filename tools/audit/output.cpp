/*
 * Prints the tool's answers to a FILE in the chosen format. For listings, print_rows turns each
 * value into text with cell and then fits it to the format with csv_field or table_field; JSON
 * leaves its escaping to Boost.JSON. The tables of print_rows and print_downtime both end in
 * print_table, which needs finished cells because it measures them before it prints. print_verify
 * has no choice of format and also returns the verdict. Nothing is kept between calls.
 */
#include "output.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "audit/time_bound.hpp"
#include "audit/utc_text.hpp"

namespace ostiar::auditcli {

namespace {

using audit::Column;
using audit::RowFields;
using audit::Value;

// A cell as text: times in local time, NULL empty.
std::string cell(const RowFields& row, Column column, Format format) {
    // The time column is tried first. A time that does not parse falls through to the tests below,
    // so its stored number or text is still shown instead of being lost.
    const Value& value = row[column];
    if (column == Column::time) {
        if (const auto time = audit::parse_utc_text(row.text(column))) {
            return format == Format::table ? audit::local_text(*time)
                                           : audit::local_iso_text(*time);
        }
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*number);
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    // What is neither number nor text, such as NULL, ends as an empty cell. The JSON branch of
    // print_rows handles NULL itself and does not rely on this.
    return {};
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes doubled.
std::string csv_field(const std::string& text) {
    // Text without these characters goes out as it is. Otherwise say "hi" becomes "say ""hi""":
    // the outer quotes enclose the field and each inner one is written twice.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

// Outside text in a table stays one line that a terminal shows as it is: control characters
// (a line break, a tab, an escape sequence) become \xNN.
std::string table_field(const std::string& text) {
    std::string shown;
    for (char c : text) {
        // Where char is signed, the bytes of UTF-8 letters are negative and would pass the test
        // below 0x20. As unsigned they are 0x80 or more and stay as they are, while a line break
        // becomes \x0A.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += fmt::format("\\x{:02X}", byte);
        } else {
            shown += c;
        }
    }
    return shown;
}

// Each column is as wide as its longest entry, header included. No line may have more cells than
// the header, since widths has one entry for each header name.
void print_table(const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& cells, std::FILE* out) {
    std::vector<std::size_t> widths;
    for (const std::string& name : header) {
        widths.push_back(name.size());
    }
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    auto print_line = [&](const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // The last cell is not padded, so lines do not end in filler spaces. With a longest
            // entry of 7 characters, "dcu" gets 4 spaces to fill its column and 2 more as the gap.
            text += i + 1 < line.size() ? fmt::format("{:<{}}  ", line[i], widths[i]) : line[i];
        }
        fmt::print(out, "{}\n", text);
    };
    print_line(header);
    for (const auto& line : cells) {
        print_line(line);
    }
}

// Leading units that are zero are dropped, but minutes are kept even at zero. Fractions of a
// second are cut off: 93784 seconds give "1d 02h 03m 04s", and 59999 ms give "0m 59s".
std::string duration_text(std::chrono::milliseconds down) {
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(down).count();
    const auto days = total / 86400;
    const auto hours = total % 86400 / 3600;
    const auto minutes = total % 3600 / 60;
    const auto seconds = total % 60;
    if (days > 0) {
        return fmt::format("{}d {:02}h {:02}m {:02}s", days, hours, minutes, seconds);
    }
    if (hours > 0) {
        return fmt::format("{}h {:02}m {:02}s", hours, minutes, seconds);
    }
    return fmt::format("{}m {:02}s", minutes, seconds);
}

}  // namespace

// The listing decides which columns appear and in which order; header and cells both follow
// `shown`, so they stay aligned.
void print_rows(audit::Listing listing, std::span<const RowFields> rows, Format format,
                std::FILE* out) {
    const auto shown = audit::listed_columns(listing);
    std::vector<std::string> header;
    for (Column column : shown) {
        header.emplace_back(audit::column_info(column).name);
    }
    if (format == Format::json) {
        boost::json::array array;
        for (const RowFields& row : rows) {
            boost::json::object object;
            for (Column column : shown) {
                const Value& value = row[column];
                // Numbers stay JSON numbers, except in the time column, which goes through cell to
                // come out as local ISO text.
                if (std::holds_alternative<std::int64_t>(value) && column != Column::time) {
                    object[audit::column_info(column).name] = std::get<std::int64_t>(value);
                } else if (std::holds_alternative<std::monostate>(value)) {
                    // NULL stays distinct from empty text here; in CSV and the table both are an
                    // empty cell.
                    object[audit::column_info(column).name] = nullptr;
                } else {
                    object[audit::column_info(column).name] = cell(row, column, format);
                }
            }
            array.push_back(std::move(object));
        }
        fmt::print(out, "{}\n", boost::json::serialize(array));
        return;
    }
    std::vector<std::vector<std::string>> cells;
    for (const RowFields& row : rows) {
        std::vector<std::string> line;
        for (Column column : shown) {
            // Escaping comes before print_table measures the cells, because \x0A takes four
            // characters where the raw byte took one.
            line.push_back(format == Format::csv ? csv_field(cell(row, column, format))
                                                 : table_field(cell(row, column, format)));
        }
        cells.push_back(std::move(line));
    }
    // Without rows CSV still has its header line and JSON is an empty array, so a program reading
    // them meets the same form; only the table answers with a sentence.
    if (format == Format::csv) {
        fmt::print(out, "{}\n", fmt::join(header, ","));
        for (const auto& line : cells) {
            fmt::print(out, "{}\n", fmt::join(line, ","));
        }
        return;
    }
    if (cells.empty()) {
        fmt::print(out, "no {} match\n",
                   listing == audit::Listing::events ? "events" : "decisions");
        return;
    }
    print_table(header, cells, out);
}

void print_downtime(std::span<const audit::DcuDowntime> lines, std::optional<core::UtcTime> since,
                    core::UtcTime until, Format format, std::FILE* out) {
    // CSV and JSON give whole seconds, cut off rather than rounded; the table uses duration_text
    // instead.
    auto seconds = [](const audit::DcuDowntime& line) {
        return std::chrono::duration_cast<std::chrono::seconds>(line.down).count();
    };
    if (format == Format::json) {
        boost::json::array array;
        for (const auto& line : lines) {
            array.push_back(boost::json::object{
                {"dcu", line.dcu}, {"down_seconds", seconds(line)}, {"outages", line.outages}});
        }
        fmt::print(out, "{}\n", boost::json::serialize(array));
        return;
    }
    if (format == Format::csv) {
        fmt::print(out, "dcu,down_seconds,outages\n");
        for (const auto& line : lines) {
            fmt::print(out, "{},{},{}\n", csv_field(line.dcu), seconds(line), line.outages);
        }
        return;
    }
    // Only the table names the period. Both ends are cut to the first 16 characters of local_text.
    const std::string period = fmt::format(
        "from {} to {}", since ? audit::local_text(*since).substr(0, 16) : "the trail's start",
        audit::local_text(until).substr(0, 16));
    if (lines.empty()) {
        fmt::print(out, "no DCU was down {} while this host served\n", period);
        return;
    }
    fmt::print(out, "DCUs down {} while this host served:\n", period);
    std::vector<std::vector<std::string>> cells;
    for (const auto& line : lines) {
        cells.push_back(
            {table_field(line.dcu), duration_text(line.down), std::to_string(line.outages)});
    }
    print_table({"dcu", "down", "outages"}, cells, out);
}

bool print_verify(const audit::ChainReport& report, std::FILE* out) {
    std::int64_t rows = 0;
    for (const auto& writer : report.writers) {
        rows += writer.rows;
    }
    for (const auto& fault : report.faults) {
        fmt::print(out, "FAULT {}: {}\n", table_field(fault.writer), fault.what);
    }
    // The report may list fewer faults than it counted. With 120 counted and 100 listed, this line
    // says 20 more.
    if (report.fault_count > report.faults.size()) {
        fmt::print(out, "... and {} faults more\n", report.fault_count - report.faults.size());
    }
    for (const auto& writer : report.writers) {
        fmt::print(out, "writer {}: {} rows, the newest row {} with hash {}\n",
                   table_field(writer.writer), writer.rows, writer.last.seq,
                   audit::hash_hex(writer.last.hash));
    }
    // The verdict rests on fault_count, not on the listed faults, which may be fewer. The writers'
    // lines above are printed in either case.
    if (report.fault_count > 0) {
        fmt::print(out, "verify: {} faults in {} rows\n", report.fault_count, rows);
        return false;
    }
    fmt::print(out, "verify: the chain of all {} rows is intact\n", rows);
    return true;
}

}  // namespace ostiar::auditcli
