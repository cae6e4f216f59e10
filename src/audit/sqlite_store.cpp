#include "audit/sqlite_store.hpp"

#include <utility>

#include <fmt/format.h>

#include "audit/audit_settings.hpp"
#include "audit/sqlite_handle.hpp"
#include "audit/sqlite_schema.hpp"

namespace ostiar::audit {

namespace {

class SqliteStore final : public AuditStore {
  public:
    SqliteStore(SqliteDb db, SqliteStatement insert)
        : db_(std::move(db)), insert_(std::move(insert)) {}

    StoreResult<ChainTail> tail(std::string_view writer) override;
    StoreResult<std::size_t> append(std::span<const RowFields> rows) override;
    StoreResult<Pruned> prune(std::string_view writer, std::string_view cutoff,
                              std::size_t max_rows) override;

  private:
    // The error of `code`, after the open transaction, if any, was rolled back.
    StoreError fail(int code, std::string_view what) {
        StoreError error = sqlite_error(db_.get(), code, what);
        rollback();
        return error;
    }
    StoreError fail(StoreError error) {
        rollback();
        return error;
    }
    void rollback() {
        if (!sqlite3_get_autocommit(db_.get())) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

    SqliteDb db_;
    SqliteStatement insert_;
};

// The first row `sql` selects, one value per selected column, or none.
StoreResult<std::optional<std::vector<Value>>> first_row(sqlite3* db, const std::string& sql,
                                                         std::span<const Value> parameters) {
    auto prepared = prepare(db, sql);
    if (auto* error = std::get_if<StoreError>(&prepared)) {
        return *error;
    }
    sqlite3_stmt* statement = std::get<SqliteStatement>(prepared).get();
    if (int code = bind_values(statement, parameters); code != SQLITE_OK) {
        return sqlite_error(db, code, "cannot bind a value");
    }
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) {
        return std::optional<std::vector<Value>>();
    }
    if (code != SQLITE_ROW) {
        return sqlite_error(db, code, "cannot read the chain's end");
    }
    std::vector<Value> values;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        values.push_back(column_value(statement, i));
    }
    return std::optional(std::move(values));
}

std::optional<ChainTail> tail_of(const std::vector<Value>& values, std::int64_t seq_offset) {
    const auto* seq = std::get_if<std::int64_t>(&values.at(0));
    const auto* hex = std::get_if<std::string>(&values.at(1));
    const auto hash = hex != nullptr ? parse_hash_hex(*hex) : std::nullopt;
    if (seq == nullptr || !hash) {
        return std::nullopt;
    }
    return ChainTail{*seq + seq_offset, *hash};
}

StoreResult<ChainTail> SqliteStore::tail(std::string_view writer) {
    const std::vector<Value> key{std::string(writer)};
    auto last = first_row(db_.get(),
                          fmt::format("SELECT seq, hash FROM {} WHERE writer = ?1 ORDER BY seq "
                                      "DESC LIMIT 1",
                                      kTrailTable),
                          key);
    if (auto* error = std::get_if<StoreError>(&last)) {
        return *error;
    }
    if (auto& row = std::get<std::optional<std::vector<Value>>>(last)) {
        if (auto found = tail_of(*row, 0)) {
            return *found;
        }
        return StoreError{StoreErrorKind::unusable,
                          "the newest row of the chain has no valid seq and hash"};
    }
    // Every row pruned: the chain goes on from where the pruning left it.
    auto start = first_row(
        db_.get(),
        fmt::format("SELECT first_seq, previous_hash FROM {} WHERE writer = ?1", kChainStartTable),
        key);
    if (auto* error = std::get_if<StoreError>(&start)) {
        return *error;
    }
    if (auto& row = std::get<std::optional<std::vector<Value>>>(start)) {
        if (auto found = tail_of(*row, -1)) {
            return *found;
        }
        return StoreError{StoreErrorKind::unusable, "the chain's start has no valid seq and hash"};
    }
    return ChainTail{};
}

StoreResult<std::size_t> SqliteStore::append(std::span<const RowFields> rows) {
    if (int code = sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        code != SQLITE_OK) {
        return fail(code, "cannot begin a transaction");
    }
    sqlite3_stmt* insert = insert_.get();
    for (const RowFields& row : rows) {
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        if (int code = bind_values(insert, row.values); code != SQLITE_OK) {
            return fail(code, "cannot bind a row");
        }
        if (int code = sqlite3_step(insert); code != SQLITE_DONE) {
            sqlite3_reset(insert);
            return fail(code, "cannot store a row");
        }
    }
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);  // the texts bound belong to the caller's rows
    if (int code = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
        code != SQLITE_OK) {
        return fail(code, "cannot commit");
    }
    return rows.size();
}

StoreResult<Pruned> SqliteStore::prune(std::string_view writer, std::string_view cutoff,
                                       std::size_t max_rows) {
    if (int code = sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        code != SQLITE_OK) {
        return fail(code, "cannot begin a transaction");
    }
    // The oldest rows in chain order; pruning stops at the first one at or after the cutoff, so
    // the kept rows stay one unbroken chain even where the clock once stepped back.
    auto prepared = prepare(
        db_.get(), fmt::format("SELECT seq, hash, time FROM {} WHERE writer = ?1 ORDER BY seq "
                               "LIMIT ?2",
                               kTrailTable));
    if (auto* error = std::get_if<StoreError>(&prepared)) {
        return fail(*error);
    }
    sqlite3_stmt* oldest = std::get<SqliteStatement>(prepared).get();
    const Value key = std::string(writer);
    const std::vector<Value> selected{key, static_cast<std::int64_t>(max_rows + 1)};
    if (int code = bind_values(oldest, selected); code != SQLITE_OK) {
        return fail(code, "cannot bind a value");
    }
    Pruned pruned;
    std::optional<ChainTail> last_pruned;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(oldest)) == SQLITE_ROW) {
        const Value time = column_value(oldest, 2);
        const auto* text = std::get_if<std::string>(&time);
        if (text == nullptr || *text >= cutoff) {
            break;
        }
        if (pruned.rows == max_rows) {
            pruned.more = true;
            break;
        }
        const auto row = tail_of({column_value(oldest, 0), column_value(oldest, 1)}, 0);
        if (!row) {
            break;  // a broken row is left for verify to report
        }
        last_pruned = row;
        ++pruned.rows;
    }
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        return fail(code, "cannot read the oldest rows");
    }
    prepared = {};
    if (!last_pruned) {
        rollback();
        return pruned;
    }
    const std::vector<Value> remove{key, last_pruned->seq};
    const std::vector<Value> start{key, last_pruned->seq + 1, hash_hex(last_pruned->hash),
                                   std::string(cutoff)};
    for (const auto& [sql, values] :
         {std::pair{fmt::format("DELETE FROM {} WHERE writer = ?1 AND seq <= ?2", kTrailTable),
                    std::span<const Value>(remove)},
          std::pair{fmt::format("INSERT OR REPLACE INTO {} (writer, first_seq, previous_hash, "
                                "pruned_before) VALUES (?1, ?2, ?3, ?4)",
                                kChainStartTable),
                    std::span<const Value>(start)}}) {
        auto statement = prepare(db_.get(), sql);
        if (auto* error = std::get_if<StoreError>(&statement)) {
            return fail(*error);
        }
        sqlite3_stmt* raw = std::get<SqliteStatement>(statement).get();
        if (code = bind_values(raw, values); code != SQLITE_OK) {
            return fail(code, "cannot bind a value");
        }
        if (code = sqlite3_step(raw); code != SQLITE_DONE) {
            return fail(code, "cannot prune");
        }
    }
    if (code = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr); code != SQLITE_OK) {
        return fail(code, "cannot commit");
    }
    return pruned;
}

}  // namespace

StoreResult<std::unique_ptr<AuditStore>> open_sqlite_store(const std::string& path) {
    auto opened =
        open_sqlite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (auto* error = std::get_if<StoreError>(&opened)) {
        return *error;
    }
    SqliteDb db = std::move(std::get<SqliteDb>(opened));
    sqlite3_busy_timeout(db.get(), static_cast<int>(kBusyTimeout.count()));
    // SQLite opens a write-protected file read-only without a word; writing would fail later.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        return StoreError{StoreErrorKind::unusable, fmt::format("{} is read-only", path)};
    }
    // The first statement reads the file's header: a file that is no database fails here.
    auto* raw = db.get();
    sqlite3_stmt* mode = nullptr;
    int code = sqlite3_prepare_v2(raw, "PRAGMA journal_mode=WAL", -1, &mode, nullptr);
    SqliteStatement journal(mode);
    if (code == SQLITE_OK) {
        code = sqlite3_step(mode);
    }
    if (code != SQLITE_ROW) {
        return sqlite_error(raw, code, fmt::format("cannot use {}", path));
    }
    const Value journal_mode = column_value(mode, 0);
    if (const auto* text = std::get_if<std::string>(&journal_mode);
        text == nullptr || *text != "wal") {
        return StoreError{StoreErrorKind::unusable,
                          fmt::format("{}: the WAL journal cannot be used", path)};
    }
    journal.reset();
    if (auto error = execute(raw, "PRAGMA synchronous=FULL", fmt::format("cannot use {}", path))) {
        return *error;
    }
    const std::string schema =
        schema_sql() + fmt::format("PRAGMA user_version={};", kSchemaVersion);
    if (auto error =
            execute(raw, schema.c_str(), fmt::format("cannot create the tables in {}", path))) {
        return *error;
    }
    auto insert = prepare(raw, insert_sql());
    if (auto* error = std::get_if<StoreError>(&insert)) {
        return *error;
    }
    return std::unique_ptr<AuditStore>(
        std::make_unique<SqliteStore>(std::move(db), std::move(std::get<SqliteStatement>(insert))));
}

StoreOpener sqlite_store_opener(std::string path) {
    return [path = std::move(path)] { return open_sqlite_store(path); };
}

}  // namespace ostiar::audit
