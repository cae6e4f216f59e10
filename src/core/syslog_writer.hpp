// The one thread that writes log lines to the system log daemon. Callers only queue their line:
// a daemon that stops reading delays the lines, never the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "core/log_line_batch.hpp"
#include "core/log_line_queue.hpp"
#include "core/syslog_batch_sender.hpp"
#include "core/syslog_connection.hpp"
#include "core/syslog_line.hpp"

namespace ostiar::core {

// Lines waiting for a daemon that does not read: far more than a minute of a busy site's lines.
inline constexpr std::size_t kSyslogQueueBytes = std::size_t{64} << 20;

struct LogLineCounts {
    std::uint64_t written = 0;  // lines the daemon's socket accepted
    std::uint64_t dropped = 0;  // lines that found the queue full
};

class SyslogWriter {
  public:
    // Takes over a connected socket; on a lost connection a fresh one is tried at `paths`.
    SyslogWriter(SyslogPaths paths, SyslogConnection connection,
                 std::size_t queue_bytes = kSyslogQueueBytes);
    SyslogWriter(const SyslogWriter&) = delete;
    SyslogWriter& operator=(const SyslogWriter&) = delete;
    // Stops the thread at once; lines not yet written are lost (flush first to keep them).
    ~SyslogWriter();

    // Queues one finished line; never waits for the daemon.
    void write(std::string_view line) { queue_.push(line); }

    // Waits until every line queued so far has been written (or given up), at most `limit`.
    bool flush(std::chrono::steady_clock::duration limit);

    LogLineCounts counts() const;

  private:
    void run();
    bool send_batch();
    bool wait_writable();
    bool reconnect();

    LogLineQueue queue_;
    SyslogPaths paths_;
    SyslogConnection connection_;
    LogLineBatch batch_;
    SyslogBatchSender sender_;
    SyslogLineFormatter notice_formatter_;
    int stop_fd_ = -1;  // readable once the thread must end, wakes it from a wait on the socket
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

}  // namespace ostiar::core
