// The bounded queue between the threads that log and the one thread that writes to the system
// log. Producers never wait for the writer: a line that does not fit is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/log_line_batch.hpp"

namespace ostiar::core {

class LogLineQueue {
  public:
    // How long the writer, woken by a line after an idle spell, waits for more lines before it
    // takes them: far below anything a reader of the log notices. Each wake-up of the writer
    // takes a CPU from the workers for a moment; when a thousand DCUs reconnect in a second and
    // each heartbeat writes four lines at debug level, ten milliseconds gather the lines of about
    // ten DCUs per wake-up.
    static constexpr std::chrono::microseconds kGatherTime{10000};

    // capacity_bytes bounds the text of all lines not yet written, including the batch the writer
    // is working on.
    explicit LogLineQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
    LogLineQueue(const LogLineQueue&) = delete;
    LogLineQueue& operator=(const LogLineQueue&) = delete;

    // Queues a copy of `line`; false when there was no room and the line was dropped.
    bool push(std::string_view line);

    // Writer side: hands back the batch it has finished with (its room is freed), waits until
    // lines are queued, then moves them all into `batch` (which must be empty). `dropped` is the
    // number of lines dropped since the previous take, which belong after the lines taken now.
    // False once stop() was called.
    bool take(LogLineBatch& batch, std::uint64_t& dropped);

    // Waits until every line queued so far was taken and handed back, or until `deadline`.
    bool wait_drained(std::chrono::steady_clock::time_point deadline);

    // Ends take() for good; lines still queued stay unwritten.
    void stop();

    std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

  private:
    bool has_work() const { return stopped_ || !pending_.empty() || dropped_unreported_ > 0; }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable work_queued_;
    std::condition_variable drained_;
    LogLineBatch pending_;
    std::size_t queued_bytes_ = 0;  // pending_ plus the batch in the writer's hands
    std::size_t taken_bytes_ = 0;   // the batch in the writer's hands
    bool writer_busy_ = false;      // the writer holds a batch
    bool writer_waiting_ = false;   // the writer sleeps: the next producer wakes it
    bool stopped_ = false;
    std::uint64_t dropped_unreported_ = 0;
    std::atomic<std::uint64_t> dropped_total_{0};
};

}  // namespace ostiar::core
