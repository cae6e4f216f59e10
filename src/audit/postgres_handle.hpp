// Owning handles for libpq's connection and results, and the few calls every user of them
// makes: connect, run a statement with bound values, read a value, and an error value from a
// failed call. Values travel as text; the server converts them to the columns' types.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audit/audit_store.hpp"
#include "audit/row_fields.hpp"

namespace ostiar::audit {

struct PgFinish {
    void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
struct PgClear {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgConnection = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;

// The URL with its password, in the user part or as a parameter, replaced by ***: the only form
// of it that any message shows.
std::string redacted_url(std::string_view url);

// Connects to `url` (a postgresql:// URL; its own parameters win over the defaults set here).
// `read_only`: every transaction of the session is read-only.
StoreResult<PgConnection> open_postgres(const std::string& url, bool read_only);

// The error of a failed call on `connection` (`result` when the call returned one): its kind for
// the writer, and "what: the server's message".
StoreError postgres_error(PGconn* connection, const PGresult* result, std::string_view what);

// Runs `sql` with `values` bound to $1, $2, ... in order (without values, `sql` may be several
// statements); an error value unless it succeeded.
StoreResult<PgResult> run_postgres(PGconn* connection, const std::string& sql,
                                   std::span<const Value> values, std::string_view what);

// Hands each row of `sql` to `row` as it arrives, so that a large answer is never held whole.
std::optional<StoreError> each_postgres_row(PGconn* connection, const std::string& sql,
                                            std::span<const Value> values,
                                            const std::function<void(const PGresult*)>& row);

// A text as stored on the server, and back. A PostgreSQL text holds no NUL byte (libpq would cut
// the value there), and a DCU may send one: NUL is stored as U+FFFF '0', and U+FFFF, a
// noncharacter no one writes, as itself twice. Any other text is stored as it is.
std::string postgres_text(std::string_view text);
std::string from_postgres_text(std::string_view stored);

// Column `column` of row `index`: NULL, an integer for the integer types, otherwise the text.
Value postgres_value(const PGresult* result, int index, int column);

}  // namespace ostiar::audit
