#include "audit/trail_reader.hpp"

#include <fmt/format.h>

#include "audit/sqlite_schema.hpp"

namespace ostiar::audit {

namespace {

// A question waits this long for a checkpoint or a recovery of the writer; reads do not wait
// for its transactions.
constexpr int kReaderBusyMilliseconds = 5000;

}  // namespace

StoreResult<TrailReader> TrailReader::open(const std::string& path) {
    auto opened = open_sqlite(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (auto* error = std::get_if<StoreError>(&opened)) {
        return *error;
    }
    TrailReader reader(std::move(std::get<SqliteDb>(opened)));
    sqlite3_busy_timeout(reader.db_.get(), kReaderBusyMilliseconds);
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
    const int selected = std::min<int>(sqlite3_column_count(statement), kColumnCount);
    RowFields fields;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int i = 0; i < selected; ++i) {
            fields.values[static_cast<std::size_t>(i)] = column_value(statement, i);
        }
        row(fields);
    }
    if (code != SQLITE_DONE) {
        return sqlite_error(db_.get(), code, "cannot read the trail");
    }
    return std::nullopt;
}

StoreResult<std::map<std::string, ChainAnchor>> TrailReader::anchors() {
    std::map<std::string, ChainAnchor> found;
    std::optional<std::string> broken;
    const auto error =
        each({fmt::format("SELECT writer, first_seq, previous_hash FROM {}", kChainStartTable), {}},
             [&](const RowFields& row) {
                 // The three columns land in the first three places of the row.
                 const auto& values = row.values;
                 const auto* writer = std::get_if<std::string>(&values[0]);
                 const auto* first = std::get_if<std::int64_t>(&values[1]);
                 const auto* hex = std::get_if<std::string>(&values[2]);
                 const auto hash = hex != nullptr ? parse_hash_hex(*hex) : std::nullopt;
                 if (writer == nullptr || first == nullptr || !hash) {
                     broken = "a chain's start after pruning is not a writer, seq and hash";
                     return;
                 }
                 found[*writer] = {*first, *hash};
             });
    if (error) {
        return *error;
    }
    if (broken) {
        return StoreError{StoreErrorKind::failed, *broken};
    }
    return found;
}

StoreResult<ChainReport> TrailReader::verify() {
    auto starts = anchors();
    if (auto* error = std::get_if<StoreError>(&starts)) {
        return *error;
    }
    ChainVerifier verifier(std::move(std::get<0>(starts)));
    if (auto error =
            each({select_chain_sql(), {}}, [&](const RowFields& row) { verifier.check(row); })) {
        return *error;
    }
    return verifier.finish();
}

}  // namespace ostiar::audit
