// The SQLite backend: one database file, WAL journal, a transaction per batch.
//
// synchronous=FULL: every commit waits until the WAL is on the disk, so a power loss takes only
// the batch being committed (at most one write window of rows). NORMAL would sync only at
// checkpoints and could lose every commit since the last one. The cost is one fsync per batch,
// at most five a second.
#pragma once

#include <memory>
#include <string>

#include "audit/audit_store.hpp"

namespace ostiar::audit {

// Opens (creating it and its schema if absent) the database at `path` for writing. A file that is
// not a database, corrupt, read-only or otherwise unwritable is an error value, never thrown.
StoreResult<std::unique_ptr<AuditStore>> open_sqlite_store(const std::string& path);

StoreOpener sqlite_store_opener(std::string path);

}  // namespace ostiar::audit
