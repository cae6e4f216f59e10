// Verify over any backend: the chains' starts after pruning, then every row in chain order, read
// through the backend's own way of running a query.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"
#include "audit/chain_verify.hpp"

namespace ostiar::audit {

using RowCallback = std::function<void(const RowFields&)>;
// Runs a query (SQLite's ?N marks) and hands each row over, its columns in the places of the
// column table from the first.
using EachRow = std::function<std::optional<StoreError>(const SqlQuery&, const RowCallback&)>;

StoreResult<std::map<std::string, ChainAnchor>> read_anchors(const EachRow& each);

StoreResult<ChainReport> verify_trail(const EachRow& each);

}  // namespace ostiar::audit
