// The trail's SQLite schema and the statements on it, all built from the column table.
#pragma once

#include <string>

namespace ostiar::audit {

inline constexpr const char* kTrailTable = "audit_trail";
inline constexpr const char* kChainStartTable = "audit_chain_start";
inline constexpr int kSchemaVersion = 1;

// Every column's name, in table order, separated by commas.
std::string column_list();
// CREATE TABLE and CREATE INDEX statements; each keeps what exists.
std::string schema_sql();
// INSERT of one row, its columns bound in table order.
std::string insert_sql();
// Every column of every row, in table order, ordered by writer and seq: what verify reads.
std::string select_chain_sql();

}  // namespace ostiar::audit
