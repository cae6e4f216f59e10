// How many failure lines of `mail` reach the log: a mail command that fails under a stream of
// changes must not flood it. The first lines of each minute are written, the rest only counted,
// and the next line written says how many it left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace ostiar::supervision {

inline constexpr unsigned failure_lines_per_window = 10;
inline constexpr std::chrono::seconds failure_line_window{60};

struct MailFailureLines {
    std::optional<core::MonotonicTime> window_start;
    unsigned written = 0;        // in the window
    std::uint64_t left_out = 0;  // since the last line written
};

struct FailureLineVerdict {
    bool write = false;
    std::uint64_t left_out = 0;  // when written: the failures left out before it
};

FailureLineVerdict admit_failure_line(MailFailureLines& lines, core::MonotonicTime now);

// A mail went through: the failures left out since the last line, to be told now.
std::uint64_t take_left_out(MailFailureLines& lines);

// Writes a failed run's lines at error level when `verdict` admits them, the first naming the
// failures left out before it.
void write_failure_lines(const FailureLineVerdict& verdict, std::vector<std::string> failure);

}  // namespace ostiar::supervision
