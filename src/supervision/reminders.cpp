/*
 * Works out when DCUs that stay DOWN are due for another mail, from the time of the fall and the
 * count already mailed. Nothing is stored here: until the caller raises `reminded`, the same
 * reminder stays due.
 */
#include "supervision/reminders.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "supervision/notification_mail.hpp"

namespace ostiar::supervision {

core::MonotonicTime next_reminder(const DownDcu& dcu, std::chrono::hours every) {
    assert(every.count() > 0 && dcu.reminded >= 0);
    // Counted from `since`, not from the last mail, so a mail sent early or late does not shift
    // the schedule: 24 h and two mailed give since + 72 h.
    return dcu.since + every * (dcu.reminded + 1);
}

std::vector<std::size_t> due_reminders(std::span<const DownDcu> downs, std::chrono::hours every,
                                       core::MonotonicTime now) {
    const std::optional<core::MonotonicTime> first = first_reminder(downs, every);
    // The slack alone must not start a mail.
    if (!first || *first > now) {
        return {};
    }
    std::vector<std::size_t> due;
    for (const DownDcu& dcu : downs) {
        if (next_reminder(dcu, every) <= now + reminder_slack) {
            due.push_back(dcu.position);
        }
    }
    return due;
}

std::optional<core::MonotonicTime> first_reminder(std::span<const DownDcu> downs,
                                                  std::chrono::hours every) {
    std::optional<core::MonotonicTime> first;
    for (const DownDcu& dcu : downs) {
        const core::MonotonicTime at = next_reminder(dcu, every);
        first = first ? std::min(*first, at) : at;
    }
    return first;
}

std::string reminder_subject(const std::string& id, std::chrono::nanoseconds down_for) {
    return fmt::format("DCU {} is still DOWN after {}", id, duration_text(down_for));
}

}  // namespace ostiar::supervision
