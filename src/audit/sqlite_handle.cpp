#include "audit/sqlite_handle.hpp"

#include <fmt/format.h>

namespace ostiar::audit {

StoreError sqlite_error(sqlite3* db, int code, std::string_view what) {
    StoreErrorKind kind = StoreErrorKind::failed;
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            kind = StoreErrorKind::busy;
            break;
        // A connection that met these is of no further use; a fresh one may find the file
        // replaced, repaired or writable again.
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
            kind = StoreErrorKind::unusable;
            break;
        default:
            break;
    }
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return {kind, fmt::format("{}: {}", what, message)};
}

StoreResult<SqliteDb> open_sqlite(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SqliteDb db(raw);
    if (code != SQLITE_OK) {
        return sqlite_error(db.get(), code, fmt::format("cannot open {}", path));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

StoreResult<SqliteStatement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    SqliteStatement statement(raw);
    if (code != SQLITE_OK) {
        return sqlite_error(db, code, "cannot prepare a statement");
    }
    return statement;
}

std::optional<StoreError> execute(sqlite3* db, const char* sql, std::string_view what) {
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        return sqlite_error(db, code, what);
    }
    return std::nullopt;
}

int bind_value(sqlite3_stmt* statement, int index, const Value& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return sqlite3_bind_int64(statement, index, *number);
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
    }
    return sqlite3_bind_null(statement, index);
}

int bind_values(sqlite3_stmt* statement, std::span<const Value> values) {
    int index = 1;
    for (const Value& value : values) {
        if (const int code = bind_value(statement, index++, value); code != SQLITE_OK) {
            return code;
        }
    }
    return SQLITE_OK;
}

Value column_value(sqlite3_stmt* statement, int index) {
    switch (sqlite3_column_type(statement, index)) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER:
            return std::int64_t{sqlite3_column_int64(statement, index)};
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            const int size = sqlite3_column_bytes(statement, index);
            return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
        }
    }
}

}  // namespace ostiar::audit
