// Owning handles for SQLite's connection and statements, and the few calls every user of them
// makes: prepare, bind a value, read a column, and an error value from a result code.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sqlite3.h>

#include "audit/audit_store.hpp"
#include "audit/row_fields.hpp"

namespace ostiar::audit {

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// The error of result `code` on `db`: its kind for the writer, and "what: SQLite's message".
StoreError sqlite_error(sqlite3* db, int code, std::string_view what);

StoreResult<SqliteDb> open_sqlite(const std::string& path, int flags);
StoreResult<SqliteStatement> prepare(sqlite3* db, std::string_view sql);
// Runs statements that return no rows.
std::optional<StoreError> execute(sqlite3* db, const char* sql, std::string_view what);

// Binds `values` to the parameters 1, 2, ... in order. A text is bound in place, not copied: the
// values must outlive the statement's steps, so a temporary cannot be bound.
int bind_values(sqlite3_stmt* statement, std::span<const Value> values);
int bind_value(sqlite3_stmt* statement, int index, const Value& value);
int bind_value(sqlite3_stmt* statement, int index, Value&& value) = delete;
// The column's value as stored: NULL, an integer or a text (other types read as their text).
Value column_value(sqlite3_stmt* statement, int index);

}  // namespace ostiar::audit
