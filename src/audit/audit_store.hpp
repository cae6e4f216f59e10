// The writer's backend: where the rows go. A backend is one implementation of this interface and
// one opener; the writer knows nothing else of it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "audit/row_chain.hpp"
#include "audit/row_fields.hpp"

namespace ostiar::audit {

enum class StoreErrorKind {
    busy,      // another connection holds the lock: the next try may succeed
    failed,    // a full disk, a refused row: the store stays open, tried again later
    unusable,  // not a database, corrupt, read-only, an I/O error, cannot be opened: reopened
               // before the next try
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::failed;
    std::string message;
};

template <typename T>
using StoreResult = std::variant<T, StoreError>;

struct Pruned {
    std::size_t rows = 0;
    bool more = false;  // older rows are left for the next call
};

class AuditStore {
  public:
    virtual ~AuditStore() = default;

    // The end of `writer`'s chain as stored.
    virtual StoreResult<ChainTail> tail(std::string_view writer) = 0;

    // Stores the chained rows (writer, seq and hash filled) in one transaction: all or none.
    virtual StoreResult<std::size_t> append(std::span<const RowFields> rows) = 0;

    // Removes at most `max_rows` of `writer`'s oldest rows, those before its first row at or
    // after `cutoff` (a time column text), and records where the chain now begins, in one
    // transaction.
    virtual StoreResult<Pruned> prune(std::string_view writer, std::string_view cutoff,
                                      std::size_t max_rows) = 0;
};

// store_opener(database) in store_opener.hpp picks the backend from the `database` setting.
using StoreOpener = std::function<StoreResult<std::unique_ptr<AuditStore>>()>;

}  // namespace ostiar::audit
