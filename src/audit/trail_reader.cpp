/*
 * Runs questions against the audit trail over one of two connections: postgres_ when it is set,
 * db_ otherwise. open picks the connection and, for a file, checks that the trail's table exists
 * before it hands out a reader. anchors and verify pass `each` to shared routines as a callback,
 * so these need not know the backend, and a time limit applies to each query they run, not to
 * their sum.
 */
#include "audit/trail_reader.hpp"

#include <fmt/format.h>

#include "audit/postgres_trail_reader.hpp"
#include "audit/sqlite_schema.hpp"
#include "audit/store_opener.hpp"
#include "audit/trail_verify.hpp"

namespace ostiar::audit {

namespace {

// A question waits this long for a checkpoint or a recovery of the writer; reads do not wait
// for its transactions.
constexpr int kReaderBusyMilliseconds = 5000;

}  // namespace

TrailReader::TrailReader(SqliteDb db) : db_(std::move(db)) {}
TrailReader::TrailReader(std::unique_ptr<PostgresTrailReader> postgres)
    : postgres_(std::move(postgres)) {}
// Defaulted here, where PostgresTrailReader is complete: the header only declares it, and a
// unique_ptr cannot destroy an incomplete type.
TrailReader::TrailReader(TrailReader&&) noexcept = default;
TrailReader& TrailReader::operator=(TrailReader&&) noexcept = default;
TrailReader::~TrailReader() = default;

StoreResult<TrailReader> TrailReader::open(const std::string& path) {
    if (backend_of(path) == Backend::postgresql) {
        auto server = PostgresTrailReader::open(path);
        if (auto* error = std::get_if<StoreError>(&server)) {
            return *error;
        }
        return TrailReader(std::make_unique<PostgresTrailReader>(
            std::move(std::get<PostgresTrailReader>(server))));
    }
    // NOMUTEX leaves the connection without a lock of its own, so two threads must not use a
    // reader at the same time.
    auto opened = open_sqlite(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (auto* error = std::get_if<StoreError>(&opened)) {
        return *error;
    }
    TrailReader reader(std::move(std::get<SqliteDb>(opened)));
    sqlite3_busy_timeout(reader.db_.get(), kReaderBusyMilliseconds);
    // A valid database may still hold no trail. The row's content does not matter, only that one
    // came.
    bool found = false;
    const std::vector<Value> name{std::string(kTrailTable)};
    const auto error =
        reader.each({"SELECT NULL FROM sqlite_master WHERE type = 'table' AND name = ?1", name},
                    [&](const RowFields&) { found = true; });
    if (error) {
        return StoreError{error->kind, fmt::format("cannot read {}: {}", path, error->message)};
    }
    if (!found) {
        return StoreError{StoreErrorKind::unusable,
                          fmt::format("{} holds no audit trail (no table {})", path, kTrailTable)};
    }
    return reader;
}

void TrailReader::limit_each(std::chrono::milliseconds limit) {
    if (postgres_) {
        postgres_->limit_each(limit);
        return;
    }
    // The handler holds this raw address, so the object must live as long as the handler is
    // registered. `end` starts at the clock's epoch and is set in `each`; a statement stepped any
    // other way would be stopped at its first check.
    limit_ = std::make_unique<QuestionLimit>(QuestionLimit{limit, {}});
    // Checked every so many virtual machine steps: often enough to stop within milliseconds.
    constexpr int kStepsBetweenChecks = 1000;
    sqlite3_progress_handler(
        db_.get(), kStepsBetweenChecks,
        [](void* data) {
            const auto* bound = static_cast<const QuestionLimit*>(data);
            return std::chrono::steady_clock::now() >= bound->end ? 1 : 0;
        },
        limit_.get());
}

std::optional<StoreError> TrailReader::each(const SqlQuery& query,
                                            const std::function<void(const RowFields&)>& row) {
    if (postgres_) {
        return postgres_->each(query, row);
    }
    // The deadline starts afresh with each question, before the prepare, and the time spent in
    // `row` counts towards it.
    if (limit_) {
        limit_->end = std::chrono::steady_clock::now() + limit_->limit;
    }
    auto prepared = prepare(db_.get(), query.text);
    if (auto* error = std::get_if<StoreError>(&prepared)) {
        return *error;
    }
    sqlite3_stmt* statement = std::get<SqliteStatement>(prepared).get();
    if (int code = bind_values(statement, query.parameters); code != SQLITE_OK) {
        return sqlite_error(db_.get(), code, "cannot bind a value");
    }
    // A query with more columns than the table has must not write past fields.values; with fewer,
    // the remaining places keep their default.
    const int selected = std::min<int>(sqlite3_column_count(statement), kColumnCount);
    // One buffer serves all rows, so a callback must copy what it wants to keep.
    RowFields fields;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int i = 0; i < selected; ++i) {
            fields.values[static_cast<std::size_t>(i)] = column_value(statement, i);
        }
        row(fields);
    }
    // An interrupt by the limit ends here too, when `row` may already have seen part of the
    // answer.
    if (code != SQLITE_DONE) {
        return sqlite_error(db_.get(), code, "cannot read the trail");
    }
    return std::nullopt;
}

StoreResult<std::map<std::string, ChainAnchor>> TrailReader::anchors() {
    return read_anchors(
        [this](const SqlQuery& query, const RowCallback& row) { return each(query, row); });
}

StoreResult<ChainReport> TrailReader::verify() {
    return verify_trail(
        [this](const SqlQuery& query, const RowCallback& row) { return each(query, row); });
}

}  // namespace ostiar::audit
