// Reading the trail: a read-only connection, which never blocks the service's writer (WAL) and
// cannot change the file; or, for a postgresql:// URL, a read-only session on the server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"
#include "audit/chain_verify.hpp"
#include "audit/sqlite_handle.hpp"

namespace ostiar::audit {

class PostgresTrailReader;

class TrailReader {
  public:
    // A file that is missing, no database, or holds no trail is an error value; so is a server
    // that cannot be reached or holds no trail.
    static StoreResult<TrailReader> open(const std::string& path);

    TrailReader(TrailReader&&) noexcept;
    TrailReader& operator=(TrailReader&&) noexcept;
    ~TrailReader();

    // Calls `row` for each row `query` selects; the query selects every column in table order.
    std::optional<StoreError> each(const SqlQuery& query,
                                   const std::function<void(const RowFields&)>& row);

    StoreResult<std::map<std::string, ChainAnchor>> anchors();

    // From now on, a question still running `limit` after it began is interrupted and fails: a
    // reader that answers people must not be held by a question that scans the whole trail.
    void limit_each(std::chrono::milliseconds limit);

    // Recomputes every writer's chain.
    StoreResult<ChainReport> verify();

  private:
    explicit TrailReader(SqliteDb db);
    explicit TrailReader(std::unique_ptr<PostgresTrailReader> postgres);

    SqliteDb db_;
    std::unique_ptr<PostgresTrailReader> postgres_;  // instead of db_, for a server's trail
    // On the heap: SQLite's progress handler keeps its address while the reader moves.
    struct QuestionLimit {
        std::chrono::milliseconds limit{0};
        std::chrono::steady_clock::time_point end;
    };
    std::unique_ptr<QuestionLimit> limit_;
};

}  // namespace ostiar::audit
