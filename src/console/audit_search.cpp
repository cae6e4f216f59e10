/*
 * Answers a search of the audit trail from query parameters to finished text. read_search checks
 * the parameters and builds a SearchRequest, run_search puts it to a TrailReader and fills a
 * SearchTable, and table_json or table_csv renders that table. The cells are already text by then,
 * so both forms show the same values. Bad parameters and failed queries come back as a
 * SearchError.
 */
#include "console/audit_search.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "audit/downtime.hpp"
#include "audit/time_bound.hpp"
#include "audit/utc_text.hpp"

namespace ostiar::console {

namespace {

namespace json = boost::json;

// Three outcomes: an absent parameter is an empty optional and no error, a readable one is its
// instant, and an unreadable one is an error led by the parameter's name, so the user sees whether
// since or until was wrong.
std::variant<std::optional<core::UtcTime>, SearchError> read_bound(const QueryParams& params,
                                                                   std::string_view name,
                                                                   audit::Bound bound,
                                                                   core::UtcTime now) {
    const std::optional<std::string> text = params.get(name);
    if (!text) {
        return std::optional<core::UtcTime>();
    }
    auto parsed = audit::parse_time_bound(*text, bound, now);
    if (const auto* error = std::get_if<audit::TimeBoundError>(&parsed)) {
        return SearchError{fmt::format("{}: {}", name, error->message)};
    }
    return std::optional<core::UtcTime>(std::get<core::UtcTime>(parsed));
}

}  // namespace

std::variant<SearchRequest, SearchError> read_search(const QueryParams& params, core::UtcTime now) {
    SearchRequest request;
    const std::string what = params.get("what").value_or("decisions");
    if (what == "decisions") {
        request.kind = SearchKind::decisions;
    } else if (what == "events") {
        request.kind = SearchKind::events;
        request.filter.listing = audit::Listing::events;
    } else if (what == "downtime") {
        request.kind = SearchKind::downtime;
    } else {
        return SearchError{"what: one of decisions, events, downtime"};
    }
    request.filter.card = params.get("card");
    request.filter.dcu = params.get("door");
    // Both bounds are read against the same `now`, so since=7d and until=1d lie exactly six days
    // apart.
    for (const auto& [name, bound] :
         {std::pair{"since", audit::Bound::since}, std::pair{"until", audit::Bound::until}}) {
        auto read = read_bound(params, name, bound, now);
        if (auto* error = std::get_if<SearchError>(&read)) {
            return *error;
        }
        (bound == audit::Bound::since ? request.filter.since : request.filter.until) =
            std::get<std::optional<core::UtcTime>>(read);
    }
    if (const std::optional<std::string> result = params.get("result")) {
        if (*result == "granted") {
            request.filter.decision = audit::DecisionFilter::granted;
        } else if (*result == "denied") {
            request.filter.decision = audit::DecisionFilter::denied;
        } else {
            return SearchError{"result: granted or denied"};
        }
        // Refused rather than ignored: otherwise a search for events with result=denied would look
        // as if the filter had been applied.
        if (request.kind != SearchKind::decisions) {
            return SearchError{"result: only decisions have one"};
        }
    }
    // An outage needs an end to be measured to, and run_search dereferences `until` for this kind
    // without a test. A request built elsewhere must set it as well.
    if (request.kind == SearchKind::downtime && !request.filter.until) {
        request.filter.until = now;
    }
    // Comes after the default above, so a downtime search whose since lies in the future is
    // refused too. Equal bounds pass. The same date for both is a full day, since until stands for
    // that day's end.
    if (request.filter.since && request.filter.until &&
        *request.filter.until < *request.filter.since) {
        return SearchError{"until: before since"};
    }
    return request;
}

std::string cell_text(const audit::RowFields& row, audit::Column column) {
    const audit::Value& value = row[column];
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*number);
    }
    const std::string_view text = row.text(column);
    if (column == audit::Column::time) {
        // A time that does not parse is shown as stored instead of failing the whole search.
        if (const auto time = audit::parse_utc_text(text)) {
            return audit::local_iso_text(*time);
        }
    }
    return std::string(text);
}

std::variant<SearchTable, SearchError> run_search(audit::TrailReader& reader,
                                                  const SearchRequest& request,
                                                  std::size_t row_limit) {
    SearchTable table;
    if (request.kind == SearchKind::downtime) {
        // Outages are worked out over the rows together, so they are all collected first;
        // row_limit applies to the resulting lines, not to the rows read.
        std::vector<audit::RowFields> rows;
        if (auto error = reader.each(audit::downtime_query(request.filter),
                                     [&](const audit::RowFields& row) { rows.push_back(row); })) {
            return SearchError{error->message};
        }
        // Without a since, the period begins at the clock's epoch, 1970.
        const core::UtcTime since = request.filter.since.value_or(core::UtcTime());
        const auto lines = audit::downtime(rows, since, *request.filter.until);
        table.columns = {"door", "down_seconds", "outages"};
        for (const audit::DcuDowntime& line : lines) {
            // Tested before a line is added, so the flag means that something was left out: with a
            // limit of 2, two lines leave it false and a third sets it.
            if (table.rows.size() == row_limit) {
                table.truncated = true;
                break;
            }
            // Shown in whole seconds, rounded: 89.6 becomes 90.
            const auto seconds = std::chrono::duration<double>(line.down).count();
            table.rows.push_back(
                {line.dcu, fmt::format("{:.0f}", seconds), std::to_string(line.outages)});
        }
        return table;
    }
    // Header, cells and query all follow request.filter, which keeps each cell under its own
    // column's name.
    const std::span<const audit::Column> columns = audit::listed_columns(request.filter.listing);
    for (const audit::Column column : columns) {
        table.columns.emplace_back(audit::column_info(column).name);
    }
    const auto error =
        reader.each(audit::listing_query(request.filter), [&](const audit::RowFields& row) {
            // `each` gives the callback no way to stop, so rows past the limit are still read but
            // only set the flag.
            if (table.rows.size() == row_limit) {
                table.truncated = true;
                return;
            }
            std::vector<std::string> cells;
            cells.reserve(columns.size());
            for (const audit::Column column : columns) {
                cells.push_back(cell_text(row, column));
            }
            table.rows.push_back(std::move(cells));
        });
    // Rows gathered before the failure are dropped, so a partial answer is not taken for a
    // complete one.
    if (error) {
        return SearchError{error->message};
    }
    return table;
}

// Cells stay JSON strings, numbers included; `truncated` is the only value of another type, a
// boolean.
json::object table_object(const SearchTable& table) {
    json::array columns;
    for (const std::string& column : table.columns) {
        columns.emplace_back(column);
    }
    json::array rows;
    rows.reserve(table.rows.size());
    for (const auto& row : table.rows) {
        json::array cells;
        for (const std::string& cell : row) {
            cells.emplace_back(cell);
        }
        rows.push_back(std::move(cells));
    }
    json::object document;
    document["columns"] = std::move(columns);
    document["rows"] = std::move(rows);
    document["truncated"] = table.truncated;
    return document;
}

std::string table_json(const SearchTable& table) {
    return json::serialize(table_object(table));
}

namespace {

// Quotes a cell only when it must. Spreadsheets take a leading =, +, - or @ for a formula, so such
// a cell gets an apostrophe in front, inside the quotes: =1+2 is written as "'=1+2". A negative
// number is changed in the same way. An empty cell writes nothing.
void append_csv_cell(std::string& out, std::string_view cell) {
    const bool formula = !cell.empty() && (cell.front() == '=' || cell.front() == '+' ||
                                           cell.front() == '-' || cell.front() == '@');
    const bool quoted = formula || cell.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quoted) {
        out += cell;
        return;
    }
    out += '"';
    if (formula) {
        out += '\'';
    }
    for (const char c : cell) {
        // A quote inside a quoted cell is doubled, so that it does not end the cell: a"b becomes
        // "a""b".
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

void append_csv_line(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_csv_cell(out, cells[i]);
    }
    out += "\r\n";
}

}  // namespace

// The header goes through the same quoting as the rows. The text does not carry `truncated`; a
// caller that wants to tell the user must read it from the table.
std::string table_csv(const SearchTable& table) {
    std::string out;
    append_csv_line(out, table.columns);
    for (const auto& row : table.rows) {
        append_csv_line(out, row);
    }
    return out;
}

}  // namespace ostiar::console
