// The console's questions to the audit trail: decisions, events or the downtime of doors, chosen
// by card, door, time span and result, answered as a table for the page or CSV for a download.
// The reader is the audit tool's read-only one; a question has a time limit (TrailReader).
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "audit/audit_query.hpp"
#include "audit/trail_reader.hpp"
#include "console/query_params.hpp"
#include "core/clock.hpp"

namespace ostiar::console {

enum class SearchKind { decisions, events, downtime };

struct SearchRequest {
    SearchKind kind = SearchKind::decisions;
    audit::AuditFilter filter;  // its listing follows `kind`
};

struct SearchError {
    std::string message;  // for the operator, as the page shows it
};

// The parameters "what" (decisions, events, downtime; default decisions), "card", "door",
// "since", "until" (as ostiar-audit takes them: 7d, yesterday, 2027-01-05, 2027-01-05T08:30, in
// local time) and "result" (granted or denied). A downtime question without "until" ends `now`.
std::variant<SearchRequest, SearchError> read_search(const QueryParams& params, core::UtcTime now);

struct SearchTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    bool truncated = false;  // more rows matched than the limit: the oldest `row_limit` are given
};

// Times in the table are local, with their offset, as the audit tool's CSV gives them.
std::variant<SearchTable, SearchError> run_search(audit::TrailReader& reader,
                                                  const SearchRequest& request,
                                                  std::size_t row_limit);

// {"columns": [...], "rows": [[...], ...], "truncated": false}; the object for a document that
// holds the table, the text for an answer that is the table alone.
boost::json::object table_object(const SearchTable& table);
std::string table_json(const SearchTable& table);
// RFC 4180, CRLF line ends; a cell that a spreadsheet would take for a formula (=, +, -, @ first)
// is prefixed with a quote.
std::string table_csv(const SearchTable& table);

// The text of one stored value; a time column's value in local time.
std::string cell_text(const audit::RowFields& row, audit::Column column);

}  // namespace ostiar::console
