// Which backend keeps the trail: the `database` setting says, by its form.
#pragma once

#include <string>
#include <string_view>

#include "audit/audit_store.hpp"

namespace ostiar::audit {

enum class Backend { sqlite, postgresql };

// postgresql:// (or postgres://) is a server; anything else is an SQLite file's path.
Backend backend_of(std::string_view database);

// The database as a message may show it: a URL without its password.
std::string shown_database(std::string_view database);

// The opener of the backend `database` names.
StoreOpener store_opener(const std::string& database);

}  // namespace ostiar::audit
