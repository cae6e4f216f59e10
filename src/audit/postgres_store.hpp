// The PostgreSQL backend: one trail on a server that several hosts write into, each host's rows
// a chain of their own (the writer column). A batch is one transaction; a commit returns once
// the server has it on its disk (synchronous_commit as the server sets it, on by default).
#pragma once

#include <memory>
#include <string>

#include "audit/audit_store.hpp"

namespace ostiar::audit {

// Connects to `url` (postgresql://user:password@host/db, or a Unix socket's directory as
// ?host=/run/postgresql) and creates the tables and indexes if absent. A server that cannot be
// reached or refuses is an error value, never thrown; no message shows the password.
StoreResult<std::unique_ptr<AuditStore>> open_postgres_store(const std::string& url);

StoreOpener postgres_store_opener(std::string url);

}  // namespace ostiar::audit
