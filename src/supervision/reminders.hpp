// Which DCUs that stay down are due for a reminder mail. A reminder comes every `every` from the
// change that took a DCU down; the reminders that fall due close together go out as one mail.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace ostiar::supervision {

// Reminders due this close after one that is due go out with it, in one mail, rather than
// each in its own a few minutes apart (doors that went down within minutes of each other).
inline constexpr std::chrono::minutes reminder_slack{15};

struct DownDcu {
    std::size_t position = 0;  // the caller's own index of the DCU
    core::MonotonicTime since{};
    int reminded = 0;  // reminders mailed since it went down
};

// When the next reminder of `dcu` is due.
core::MonotonicTime next_reminder(const DownDcu& dcu, std::chrono::hours every);

// The DCUs to remind now, in the order given: none unless one is due at `now`; then every DCU
// whose next reminder falls within reminder_slack of `now`.
std::vector<std::size_t> due_reminders(std::span<const DownDcu> downs, std::chrono::hours every,
                                       core::MonotonicTime now);

// The earliest reminder of `downs`; none when there are none.
std::optional<core::MonotonicTime> first_reminder(std::span<const DownDcu> downs,
                                                  std::chrono::hours every);

// "DCU door-1 is still DOWN after 2 h"
std::string reminder_subject(const std::string& id, std::chrono::nanoseconds down_for);

}  // namespace ostiar::supervision
