#include "core/syslog_writer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/signal_free_thread.hpp"

namespace ostiar::core {

namespace {

constexpr std::chrono::nanoseconds kRefillPause = std::chrono::microseconds(50);
constexpr std::chrono::nanoseconds kTimerSlack = std::chrono::microseconds(1);

}  // namespace

SyslogWriter::SyslogWriter(SyslogPaths paths, SyslogConnection connection, std::size_t queue_bytes)
    : queue_(queue_bytes), paths_(std::move(paths)), connection_(std::move(connection)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = start_signal_free_thread(&SyslogWriter::run, this);
}

SyslogWriter::~SyslogWriter() {
    queue_.stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_fd_, &one, sizeof(one));
    thread_.join();
    ::close(stop_fd_);
}

bool SyslogWriter::flush(std::chrono::steady_clock::duration limit) {
    return queue_.wait_drained(std::chrono::steady_clock::now() + limit);
}

LogLineCounts SyslogWriter::counts() const {
    return {written_.load(std::memory_order_relaxed), queue_.dropped_total()};
}

void SyslogWriter::run() {
    // Its pauses are tens of microseconds: the default slack would stretch them several times.
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kTimerSlack.count()));
    std::uint64_t dropped = 0;
    while (queue_.take(batch_, dropped)) {
        if (dropped > 0) {
            // Said where the lines went missing: after those queued before them.
            const std::time_t now =
                std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
            batch_.append(notice_formatter_.format(
                spdlog::level::err,
                fmt::format("{} log lines dropped while the system log was not reading", dropped),
                now));
        }
        if (!send_batch()) {
            return;
        }
        batch_.clear();
    }
}

// Sends the whole batch in order. A line the daemon refuses (too long for one datagram) is lost
// alone. A lost connection (daemon restarted) gets one fresh connection per line before that line
// is given up, as events exist only in this log. False when the writer must stop.
bool SyslogWriter::send_batch() {
    std::size_t next = 0;
    std::size_t offset = 0;
    bool reconnected = false;
    while (next < batch_.size()) {
        if (!connection_.is_open()) {
            if (reconnected || !reconnect()) {
                ++next;
                offset = 0;
                reconnected = false;
                continue;
            }
            reconnected = true;
            offset = 0;  // a line cut short on the old stream goes out whole on the new one
        }
        const SyslogSendOutcome outcome = sender_.send(connection_, batch_, next, offset);
        if (outcome.lines > 0) {
            written_.fetch_add(outcome.lines, std::memory_order_relaxed);
            next += outcome.lines;
            reconnected = false;
        }
        offset = outcome.offset;
        switch (outcome.error) {
            case 0:
            case EINTR:
                break;
            case EAGAIN:
                if (!wait_writable()) {
                    return false;
                }
                break;
            default:
                // On a stream, a failure may leave a line cut short: only a fresh connection
                // frames the next one correctly.
                if (is_lost_connection_error(outcome.error) ||
                    connection_.transport() == SyslogTransport::stream) {
                    connection_.close();
                } else {
                    ++next;
                    reconnected = false;
                }
                break;
        }
    }
    return true;
}

// Waits until the daemon reads again; false when the writer must stop meanwhile. The daemon frees
// its socket's queue one line at a time, and sending into each freed place at once would wake
// this thread, and the daemon, once per line: a short pause after the first freed place lets the
// daemon empty the queue, so that the next call fills it in one go.
bool SyslogWriter::wait_writable() {
    pollfd entries[2] = {{connection_.fd(), POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if ((entries[1].revents & POLLIN) != 0) {
            return false;
        }
        break;
    }
    pollfd stop{stop_fd_, POLLIN, 0};
    const timespec pause{0, static_cast<long>(kRefillPause.count())};
    while (::ppoll(&stop, 1, &pause, nullptr) < 0 && errno == EINTR) {
    }
    return (stop.revents & POLLIN) == 0;
}

bool SyslogWriter::reconnect() {
    SyslogConnectResult fresh = connect_syslog(paths_);
    if (fresh.error != 0) {
        return false;
    }
    connection_ = std::move(fresh.connection);
    return true;
}

}  // namespace ostiar::core
