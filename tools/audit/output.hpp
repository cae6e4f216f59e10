// The tool's answers as a table for people, or CSV and JSON for programs. Times are local: the
// table's without zone, CSV's and JSON's with their offset.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "audit/audit_query.hpp"
#include "audit/chain_verify.hpp"
#include "audit/downtime.hpp"
#include "audit/row_fields.hpp"
#include "options.hpp"

namespace ostiar::auditcli {

void print_rows(audit::Listing listing, std::span<const audit::RowFields> rows, Format format,
                std::FILE* out);

// `since`: none when the period begins with the trail.
void print_downtime(std::span<const audit::DcuDowntime> lines, std::optional<core::UtcTime> since,
                    core::UtcTime until, Format format, std::FILE* out);

// The report of verify; true when no fault was found.
bool print_verify(const audit::ChainReport& report, std::FILE* out);

}  // namespace ostiar::auditcli
