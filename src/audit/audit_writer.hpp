// The audit trail's writer: one thread that stores the queued rows in a batch per window, each
// batch one transaction. Callers only queue; a locked, full or broken database delays the rows,
// never the caller, and the rows wait while the queue has room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_queue.hpp"
#include "audit/audit_row.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_store.hpp"
#include "audit/row_chain.hpp"
#include "core/clock.hpp"

namespace ostiar::audit {

// A store that cannot be opened (a wrong password, a server down) is tried again after a delay
// that doubles from the first to the last: a few tries a minute, not one a window, and one at
// most every half minute however long it lasts.
inline constexpr std::chrono::milliseconds kFirstReopenDelay{200};
inline constexpr std::chrono::seconds kLastReopenDelay{30};

struct AuditWriterSettings {
    std::string writer_id;  // names this host's chain, e.g. its host name
    int retention_days = kDefaultRetentionDays;
    std::chrono::milliseconds window = kWriteWindow;
    std::size_t queue_rows = kQueueRows;
    std::chrono::steady_clock::duration prune_interval = kPruneInterval;
    std::size_t prune_rows_per_transaction = kPruneRowsPerTransaction;
    std::chrono::milliseconds first_reopen_delay = kFirstReopenDelay;
    std::chrono::milliseconds last_reopen_delay = kLastReopenDelay;
};

struct AuditCounts {
    std::uint64_t written = 0;       // rows stored
    std::uint64_t dropped = 0;       // rows that found the queue full
    std::size_t queued = 0;          // rows not yet stored
    std::uint64_t store_errors = 0;  // batches (and opens, prunes) the database refused
};

class AuditWriter {
  public:
    AuditWriter(AuditWriterSettings settings, StoreOpener open, core::Clock clock);
    AuditWriter(const AuditWriter&) = delete;
    AuditWriter& operator=(const AuditWriter&) = delete;
    // If still running: one last try to store what is queued, then the thread ends (stop with a
    // deadline to keep rows through a failing database).
    ~AuditWriter();

    void start();
    // Never waits for the database; false when the queue was full and the row was dropped.
    bool push(Row row) { return queue_.push(std::move(row)); }
    // Stores what is queued, retrying a failing database until `deadline`, then ends the thread.
    // A store that is not open is tried at once, unless the last try at opening it took longer
    // than what is left: the stop ends by the deadline, or by the end of a try under way. True
    // when every row was stored.
    bool stop(std::chrono::steady_clock::time_point deadline);

    // A reload's new retention; the next window prunes with it.
    void set_retention_days(int days);

    AuditCounts counts() const;

  private:
    void run();
    void drain();
    bool write_batch();
    bool ensure_store();
    bool reopen_due() const;
    void delay_reopen();
    void maybe_prune();
    void report_failure(const StoreError& error);
    void report_drops(std::uint64_t dropped);
    void take();

    const AuditWriterSettings settings_;
    StoreOpener open_;
    core::Clock clock_;
    AuditQueue queue_;
    std::vector<Row> taken_;
    std::vector<RowFields> batch_;  // rows taken, not yet stored, in order
    std::unique_ptr<AuditStore> store_;
    std::optional<ChainTail> tail_;
    std::optional<core::MonotonicTime> reopen_at_;  // set while an unusable store waits
    std::chrono::milliseconds reopen_delay_;        // the wait after the next failure
    core::MonotonicTime::duration last_open_took_{0};
    core::MonotonicTime next_prune_;
    std::optional<std::string> failing_;  // the error being reported, until a batch is stored
    std::uint64_t failed_tries_ = 0;
    std::atomic<int> retention_days_;
    std::atomic<bool> prune_soon_{false};
    std::atomic<std::chrono::steady_clock::rep> stop_deadline_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> store_errors_{0};
    std::thread thread_;
};

}  // namespace ostiar::audit
