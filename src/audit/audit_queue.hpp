// The bounded queue between the threads that decide and the audit trail's writer. Producers
// never wait for the database: a row that does not fit is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audit/audit_row.hpp"

namespace ostiar::audit {

class AuditQueue {
  public:
    // capacity_rows bounds the rows not yet stored, including those the writer holds.
    explicit AuditQueue(std::size_t capacity_rows) : capacity_(capacity_rows) {}
    AuditQueue(const AuditQueue&) = delete;
    AuditQueue& operator=(const AuditQueue&) = delete;

    // False when there was no room and the row was dropped.
    bool push(Row row);

    // Writer side. Waits until rows are queued, stop() is called or `deadline` passes; false
    // once stop() was called.
    bool wait_for_rows(std::chrono::steady_clock::time_point deadline);
    // Waits until `deadline` unless stop() comes first; false once stop() was called.
    bool wait_unless_stopped(std::chrono::steady_clock::time_point deadline);
    // Moves every queued row to the end of `batch`; the writer holds them, and their room, until
    // it releases them. `dropped` is the number of rows dropped since the previous take.
    void take(std::vector<Row>& batch, std::uint64_t& dropped);
    // Frees the room of `rows` rows the writer held.
    void release(std::size_t rows);

    // Ends the writer's waits; rows may still be pushed and taken.
    void stop();

    // Rows queued and held by the writer.
    std::size_t length() const;
    std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Row> pending_;
    std::size_t held_ = 0;  // rows taken by the writer and not yet released
    bool writer_waiting_ = false;
    bool stopped_ = false;
    std::uint64_t dropped_unreported_ = 0;
    std::atomic<std::uint64_t> dropped_total_{0};
};

}  // namespace ostiar::audit
