/*
 * Passes rows from the pushing threads to the writer under one mutex. The writer sleeps in
 * wait_for_rows, lets more rows gather in wait_unless_stopped, collects them with take and gives
 * their room back with release. Until that release, taken rows still count against the capacity.
 */
#include "audit/audit_queue.hpp"

#include <cassert>
#include <iterator>
#include <utility>

namespace ostiar::audit {

bool AuditQueue::push(Row row) {
    bool wake = false;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        // With a capacity of 3, one row pending and two held, 1 + 2 < 3 is false and the row is
        // dropped.
        if (pending_.size() + held_ < capacity_) {
            pending_.push_back(std::move(row));
            queued = true;
            // Only a writer asleep on an empty queue needs waking; one gathering a window takes
            // the row when the window ends.
            wake = std::exchange(writer_waiting_, false);
        } else {
            ++dropped_unreported_;
            dropped_total_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (wake) {
        wake_.notify_one();
    }
    return queued;
}

bool AuditQueue::wait_for_rows(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    writer_waiting_ = true;
    wake_.wait_until(lock, deadline, [this] { return stopped_ || !pending_.empty(); });
    writer_waiting_ = false;
    return !stopped_;
}

bool AuditQueue::wait_unless_stopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return stopped_; });
}

void AuditQueue::take(std::vector<Row>& batch, std::uint64_t& dropped) {
    std::lock_guard lock(mutex_);
    held_ += pending_.size();
    batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
    pending_.clear();
    dropped = std::exchange(dropped_unreported_, 0);
}

void AuditQueue::release(std::size_t rows) {
    std::lock_guard lock(mutex_);
    assert(rows <= held_);
    held_ -= rows;
}

void AuditQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a writer that has tested its predicate but is not yet asleep
        // cannot miss the notify.
        stopped_ = true;
    }
    wake_.notify_all();
}

std::size_t AuditQueue::length() const {
    std::lock_guard lock(mutex_);
    return pending_.size() + held_;
}

}  // namespace ostiar::audit
