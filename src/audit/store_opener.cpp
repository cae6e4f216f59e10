/*
 * Tells a PostgreSQL URL from an SQLite path by its prefix; the choice of opener and the text for
 * messages both follow that one test.
 */
#include "audit/store_opener.hpp"

#include "audit/postgres_handle.hpp"
#include "audit/postgres_store.hpp"
#include "audit/sqlite_store.hpp"

namespace ostiar::audit {

Backend backend_of(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://")
               ? Backend::postgresql
               : Backend::sqlite;
}

// An SQLite path is shown unchanged; only the URL form goes through redacted_url.
std::string shown_database(std::string_view database) {
    return backend_of(database) == Backend::postgresql ? redacted_url(database)
                                                       : std::string(database);
}

StoreOpener store_opener(const std::string& database) {
    if (backend_of(database) == Backend::postgresql) {
        return postgres_store_opener(database);
    }
    return sqlite_store_opener(database);
}

}  // namespace ostiar::audit
