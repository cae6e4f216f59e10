// Reading a trail kept on a PostgreSQL server: a session whose every transaction is read-only,
// asking the same questions as of an SQLite file. TrailReader opens one for a postgresql:// URL.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"
#include "audit/postgres_handle.hpp"

namespace ostiar::audit {

// A question's text as PostgreSQL takes it: the marks ?N become $N, and a unary + before a
// column (which steers SQLite's choice of index) goes. The questions hold no literal with either.
std::string postgres_question(std::string_view text);

class PostgresTrailReader {
  public:
    // A server that cannot be reached, or holds no trail, is an error value.
    static StoreResult<PostgresTrailReader> open(const std::string& url);

    // Calls `row` for each row `query` selects, as TrailReader::each does.
    std::optional<StoreError> each(const SqlQuery& query,
                                   const std::function<void(const RowFields&)>& row);

    // From now on, a question still running `limit` after it began fails (the server cancels
    // it), as with TrailReader::limit_each.
    void limit_each(std::chrono::milliseconds limit);

  private:
    explicit PostgresTrailReader(PgConnection connection) : connection_(std::move(connection)) {}

    PgConnection connection_;
};

}  // namespace ostiar::audit
