#include "audit/postgres_store.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_settings.hpp"
#include "audit/postgres_handle.hpp"
#include "audit/sqlite_schema.hpp"

namespace ostiar::audit {

namespace {

// Held while the tables are created, so that two hosts starting at once do not both try; any
// number other programs on the server are unlikely to take ("ostiar" in ASCII).
constexpr std::int64_t kPgSchemaLockKey = 0x6f7374696172;

// Rows per INSERT: 17 values each, well under the 65,535 parameters a statement may have, and one
// round trip for a window's rows at 5,000 decisions a second.
constexpr std::size_t kPgRowsPerInsert = 1000;

// A statement the server has not finished in this time (a stalled disk) fails, and the batch is
// tried again at a later window.
constexpr const char* kPgStatementTimeout = "10s";

// The same tables, columns and indexes as the SQLite file, so that the same questions answer.
// Texts compare by their bytes (COLLATE "C"), as in SQLite: the time column's text order is its
// time order, whatever the server's locale.
std::string pg_schema_sql() {
    std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", kTrailTable);
    for (const ColumnInfo& column : columns) {
        sql += fmt::format("    {} {}{},\n", column.name,
                           column.type == ColumnType::text ? "TEXT COLLATE \"C\"" : "BIGINT",
                           column.required ? " NOT NULL" : "");
    }
    sql += "    UNIQUE (writer, seq)\n);\n";
    sql += fmt::format(
        "CREATE INDEX IF NOT EXISTS audit_card_time ON {0} (card, time);\n"
        "CREATE INDEX IF NOT EXISTS audit_dcu_time ON {0} (dcu, time);\n"
        "CREATE INDEX IF NOT EXISTS audit_kind_time ON {0} (kind, time);\n"
        "CREATE TABLE IF NOT EXISTS {1} (\n"
        "    writer TEXT COLLATE \"C\" PRIMARY KEY,\n"
        "    first_seq BIGINT NOT NULL,\n"
        "    previous_hash TEXT NOT NULL,\n"
        "    pruned_before TEXT NOT NULL\n"
        ");\n",
        kTrailTable, kChainStartTable);
    return sql;
}

// INSERT of `rows` rows, their columns bound in table order, row after row.
std::string pg_insert_sql(std::size_t rows) {
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", kTrailTable, column_list());
    std::size_t mark = 1;
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (std::size_t column = 0; column < kColumnCount; ++column) {
            sql += fmt::format("{}${}", column == 0 ? "" : ", ", mark++);
        }
        sql += ')';
    }
    return sql;
}

std::optional<ChainTail> pg_tail_of(const PGresult* result, int row, std::int64_t seq_offset) {
    const Value seq = postgres_value(result, row, 0);
    const Value hex = postgres_value(result, row, 1);
    const auto* number = std::get_if<std::int64_t>(&seq);
    const auto* text = std::get_if<std::string>(&hex);
    const auto hash = text != nullptr ? parse_hash_hex(*text) : std::nullopt;
    if (number == nullptr || !hash) {
        return std::nullopt;
    }
    return ChainTail{*number + seq_offset, *hash};
}

class PostgresStore final : public AuditStore {
  public:
    explicit PostgresStore(PgConnection connection) : connection_(std::move(connection)) {}

    StoreResult<ChainTail> tail(std::string_view writer) override;
    StoreResult<std::size_t> append(std::span<const RowFields> rows) override;
    StoreResult<Pruned> prune(std::string_view writer, std::string_view cutoff,
                              std::size_t max_rows) override;

  private:
    StoreResult<PgResult> run(const std::string& sql, std::span<const Value> values,
                              std::string_view what) {
        return run_postgres(connection_.get(), sql, values, what);
    }
    // The error, after the open transaction, if any, was rolled back.
    StoreError fail(StoreError error) {
        rollback();
        return error;
    }
    void rollback() {
        const PGTransactionStatusType status = PQtransactionStatus(connection_.get());
        if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
            PgResult ignored(PQexec(connection_.get(), "ROLLBACK"));
        }
    }

    PgConnection connection_;
};

StoreResult<ChainTail> PostgresStore::tail(std::string_view writer) {
    const std::vector<Value> key{std::string(writer)};
    auto last = run(fmt::format("SELECT seq, hash FROM {} WHERE writer = $1 ORDER BY seq DESC "
                                "LIMIT 1",
                                kTrailTable),
                    key, "cannot read the chain's end");
    if (auto* error = std::get_if<StoreError>(&last)) {
        return *error;
    }
    if (const PGresult* rows = std::get<PgResult>(last).get(); PQntuples(rows) > 0) {
        if (auto found = pg_tail_of(rows, 0, 0)) {
            return *found;
        }
        return StoreError{StoreErrorKind::unusable,
                          "the newest row of the chain has no valid seq and hash"};
    }
    // Every row pruned: the chain goes on from where the pruning left it.
    auto start = run(
        fmt::format("SELECT first_seq, previous_hash FROM {} WHERE writer = $1", kChainStartTable),
        key, "cannot read the chain's start");
    if (auto* error = std::get_if<StoreError>(&start)) {
        return *error;
    }
    if (const PGresult* rows = std::get<PgResult>(start).get(); PQntuples(rows) > 0) {
        if (auto found = pg_tail_of(rows, 0, -1)) {
            return *found;
        }
        return StoreError{StoreErrorKind::unusable, "the chain's start has no valid seq and hash"};
    }
    return ChainTail{};
}

StoreResult<std::size_t> PostgresStore::append(std::span<const RowFields> rows) {
    if (auto begun = run("BEGIN", {}, "cannot begin a transaction");
        std::holds_alternative<StoreError>(begun)) {
        return fail(std::get<StoreError>(begun));
    }
    std::vector<Value> values;
    for (std::size_t first = 0; first < rows.size(); first += kPgRowsPerInsert) {
        const std::size_t count = std::min(kPgRowsPerInsert, rows.size() - first);
        values.clear();
        for (const RowFields& row : rows.subspan(first, count)) {
            values.insert(values.end(), row.values.begin(), row.values.end());
        }
        auto stored = run(pg_insert_sql(count), values, "cannot store a row");
        if (auto* error = std::get_if<StoreError>(&stored)) {
            return fail(*error);
        }
    }
    if (auto committed = run("COMMIT", {}, "cannot commit");
        std::holds_alternative<StoreError>(committed)) {
        return fail(std::get<StoreError>(committed));
    }
    return rows.size();
}

StoreResult<Pruned> PostgresStore::prune(std::string_view writer, std::string_view cutoff,
                                         std::size_t max_rows) {
    if (auto begun = run("BEGIN", {}, "cannot begin a transaction");
        std::holds_alternative<StoreError>(begun)) {
        return fail(std::get<StoreError>(begun));
    }
    // The oldest rows in chain order; pruning stops at the first one at or after the cutoff, so
    // the kept rows stay one unbroken chain even where the clock once stepped back.
    const Value key = std::string(writer);
    auto oldest =
        run(fmt::format("SELECT seq, hash, time FROM {} WHERE writer = $1 ORDER BY seq LIMIT $2",
                        kTrailTable),
            std::vector<Value>{key, static_cast<std::int64_t>(max_rows + 1)},
            "cannot read the oldest rows");
    if (auto* error = std::get_if<StoreError>(&oldest)) {
        return fail(*error);
    }
    const PGresult* found = std::get<PgResult>(oldest).get();
    Pruned pruned;
    std::optional<ChainTail> last_pruned;
    for (int i = 0; i < PQntuples(found); ++i) {
        const Value time = postgres_value(found, i, 2);
        const auto* text = std::get_if<std::string>(&time);
        if (text == nullptr || *text >= cutoff) {
            break;
        }
        if (pruned.rows == max_rows) {
            pruned.more = true;
            break;
        }
        const auto row = pg_tail_of(found, i, 0);
        if (!row) {
            break;  // a broken row is left for verify to report
        }
        last_pruned = row;
        ++pruned.rows;
    }
    if (!last_pruned) {
        rollback();
        return pruned;
    }
    const std::vector<Value> remove{key, last_pruned->seq};
    const std::vector<Value> start{key, last_pruned->seq + 1, hash_hex(last_pruned->hash),
                                   std::string(cutoff)};
    for (const auto& [sql, values] :
         {std::pair{fmt::format("DELETE FROM {} WHERE writer = $1 AND seq <= $2", kTrailTable),
                    std::span<const Value>(remove)},
          std::pair{fmt::format("INSERT INTO {} (writer, first_seq, previous_hash, "
                                "pruned_before) VALUES ($1, $2, $3, $4) ON CONFLICT (writer) DO "
                                "UPDATE SET first_seq = excluded.first_seq, previous_hash = "
                                "excluded.previous_hash, pruned_before = excluded.pruned_before",
                                kChainStartTable),
                    std::span<const Value>(start)}}) {
        if (auto done = run(sql, values, "cannot prune");
            std::holds_alternative<StoreError>(done)) {
            return fail(std::get<StoreError>(done));
        }
    }
    if (auto committed = run("COMMIT", {}, "cannot commit");
        std::holds_alternative<StoreError>(committed)) {
        return fail(std::get<StoreError>(committed));
    }
    return pruned;
}

}  // namespace

StoreResult<std::unique_ptr<AuditStore>> open_postgres_store(const std::string& url) {
    auto opened = open_postgres(url, false);
    if (auto* error = std::get_if<StoreError>(&opened)) {
        return *error;
    }
    PgConnection connection = std::move(std::get<PgConnection>(opened));
    const std::string setup = fmt::format(
        "SET lock_timeout = '{}ms'; SET statement_timeout = '{}';\n"
        "BEGIN; SELECT pg_advisory_xact_lock({});\n{}COMMIT;",
        kBusyTimeout.count(), kPgStatementTimeout, kPgSchemaLockKey, pg_schema_sql());
    auto created = run_postgres(connection.get(), setup, {},
                                fmt::format("cannot create the tables in {}", redacted_url(url)));
    if (auto* error = std::get_if<StoreError>(&created)) {
        return *error;
    }
    return std::unique_ptr<AuditStore>(std::make_unique<PostgresStore>(std::move(connection)));
}

StoreOpener postgres_store_opener(std::string url) {
    return [url = std::move(url)] { return open_postgres_store(url); };
}

}  // namespace ostiar::audit
