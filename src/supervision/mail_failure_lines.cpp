/*
 * Limits logged mail failures by a window that opens with a failure rather than on the clock's
 * minute. The caller keeps the state and guards it if threads share it.
 */
#include "supervision/mail_failure_lines.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ostiar::supervision {

FailureLineVerdict admit_failure_line(MailFailureLines& lines, core::MonotonicTime now) {
    if (!lines.window_start || now - *lines.window_start >= failure_line_window) {
        lines.window_start = now;
        lines.written = 0;
    }
    if (lines.written >= failure_lines_per_window) {
        ++lines.left_out;
        return {};
    }
    ++lines.written;
    // left_out outlives the window: of 25 failures in one window 10 are written, and the next
    // window's first line reports 15.
    return {true, std::exchange(lines.left_out, 0)};
}

std::uint64_t take_left_out(MailFailureLines& lines) {
    return std::exchange(lines.left_out, 0);
}

void write_failure_lines(const FailureLineVerdict& verdict, std::vector<std::string> failure) {
    if (!verdict.write || failure.empty()) {
        return;
    }
    if (verdict.left_out > 0) {
        failure.front() += fmt::format(" ({} more since)", verdict.left_out);
    }
    for (const std::string& line : failure) {
        spdlog::error("{}", line);
    }
}

}  // namespace ostiar::supervision
