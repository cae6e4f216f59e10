#include "audit/sqlite_schema.hpp"

#include <fmt/format.h>

#include "audit/row_fields.hpp"

namespace ostiar::audit {

std::string column_list() {
    std::string list;
    for (const ColumnInfo& column : columns) {
        list += list.empty() ? "" : ", ";
        list += column.name;
    }
    return list;
}

std::string schema_sql() {
    std::string table = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", kTrailTable);
    for (const ColumnInfo& column : columns) {
        table += fmt::format("    {} {}{},\n", column.name,
                             column.type == ColumnType::text ? "TEXT" : "INTEGER",
                             column.required ? " NOT NULL" : "");
    }
    // The unique (writer, seq) index also serves verify's walk and pruning's oldest rows.
    table += "    UNIQUE (writer, seq)\n) STRICT;\n";
    table += fmt::format(
        "CREATE INDEX IF NOT EXISTS audit_card_time ON {0} (card, time);\n"
        "CREATE INDEX IF NOT EXISTS audit_dcu_time ON {0} (dcu, time);\n"
        "CREATE INDEX IF NOT EXISTS audit_kind_time ON {0} (kind, time);\n"
        "CREATE TABLE IF NOT EXISTS {1} (\n"
        "    writer TEXT PRIMARY KEY,\n"
        "    first_seq INTEGER NOT NULL,\n"
        "    previous_hash TEXT NOT NULL,\n"
        "    pruned_before TEXT NOT NULL\n"
        ") STRICT;\n",
        kTrailTable, kChainStartTable);
    return table;
}

std::string insert_sql() {
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        marks += i == 0 ? "?" : ", ?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", kTrailTable, column_list(), marks);
}

std::string select_chain_sql() {
    return fmt::format("SELECT {} FROM {} ORDER BY writer, seq", column_list(), kTrailTable);
}

}  // namespace ostiar::audit
