#include "supervision/mail_failure_lines.hpp"

#include <utility>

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
    return {true, std::exchange(lines.left_out, 0)};
}

std::uint64_t take_left_out(MailFailureLines& lines) {
    return std::exchange(lines.left_out, 0);
}

}  // namespace ostiar::supervision
