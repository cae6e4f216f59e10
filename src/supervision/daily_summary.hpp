// The one mail a day that lists what is wrong: the DCUs down, flapping or never seen, and the
// notifications given up on since the last one. When it is due is read from the host's local
// time, injected; what it says is made from facts the notifier gathers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "supervision/notification_mail.hpp"

namespace ostiar::supervision {

// The names of notifications given up on that a summary lists; the rest it only counts.
inline constexpr std::size_t summary_failed_names = 20;

// Whether a summary is due and when to look again.
struct SummaryClock {
    // The local day of the last summary, or of the start when it came after the summary's time
    // (a start at 09:00 sends the first summary tomorrow); none before the first look.
    std::optional<std::int64_t> last_day;
    bool looked = false;
};

// The local day number of `local` (days since 1970-01-01 on the local calendar).
std::int64_t local_day(const std::tm& local);

// Whether the summary of `local`'s day is due now, and marks it sent when it is.
bool summary_due(SummaryClock& clock, const std::tm& local, core::DayTime at);

// How long from `local` until the local clock next shows `at`: above 0, at most a day. A day
// that is longer or shorter (a change of the clock) only makes the notifier look once more.
std::chrono::seconds until_summary(const std::tm& local, core::DayTime at);

struct SummaryFacts {
    std::size_t watched = 0;                                  // DCUs that are mailed
    std::vector<std::pair<std::string, core::UtcTime>> down;  // id, since; in configuration order
    std::vector<std::string> flapping;
    std::vector<std::string> never_seen;
    std::vector<std::string> failed;  // names of notifications given up on, oldest first
    std::uint64_t failed_count = 0;   // all of them, the unnamed included
    std::size_t waiting = 0;          // notifications not yet sent
};

// The summary's entry: its own mail, subject "ostiar daily summary: 2 of 300 DCUs down, ..." and
// one line per fact that is not empty.
Entry summary_entry(const SummaryFacts& facts, const MailStyle& style);

}  // namespace ostiar::supervision
