#include "core/log_line_queue.hpp"

#include <cassert>
#include <utility>

namespace ostiar::core {

bool LogLineQueue::push(std::string_view line) {
    bool wake = false;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (line.size() <= capacity_ - queued_bytes_) {
            pending_.append(line);
            queued_bytes_ += line.size();
            queued = true;
        } else {
            ++dropped_unreported_;
            dropped_total_.fetch_add(1, std::memory_order_relaxed);
        }
        // Only a sleeping writer costs a wake-up; a busy one takes the line with its next batch.
        wake = std::exchange(writer_waiting_, false);
    }
    if (wake) {
        work_queued_.notify_one();
    }
    return queued;
}

bool LogLineQueue::take(LogLineBatch& batch, std::uint64_t& dropped) {
    assert(batch.empty());  // swapped with the pending lines: leftovers would be written again
    std::unique_lock lock(mutex_);
    queued_bytes_ -= std::exchange(taken_bytes_, 0);
    writer_busy_ = false;
    if (pending_.empty()) {
        drained_.notify_all();
    }
    bool slept = false;
    while (!has_work()) {
        writer_waiting_ = true;
        slept = true;
        work_queued_.wait(lock);
    }
    writer_waiting_ = false;
    if (slept && !stopped_) {
        // A request logs several lines in a burst: waiting a moment after the first one gathers
        // the burst, and those of other requests, into one batch, so the producers pay one wake-up
        // for many lines instead of one each. Producers do not wake a gathering writer; stop()
        // does.
        work_queued_.wait_for(lock, kGatherTime, [this] { return stopped_; });
    }
    if (stopped_) {
        return false;
    }
    batch.swap(pending_);
    taken_bytes_ = batch.bytes();
    writer_busy_ = true;
    dropped = std::exchange(dropped_unreported_, 0);
    return true;
}

bool LogLineQueue::wait_drained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto drained = [this] {
        return pending_.empty() && !writer_busy_ && dropped_unreported_ == 0;
    };
    drained_.wait_until(lock, deadline, [&] { return stopped_ || drained(); });
    return !stopped_ && drained();
}

void LogLineQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    work_queued_.notify_all();
    drained_.notify_all();
}

}  // namespace ostiar::core
