// The audit trail's defaults, in one place for the service, its tool and the docs.
#pragma once

#include <chrono>
#include <cstddef>

namespace ostiar::audit {

inline constexpr const char* kDefaultDatabase = "/var/lib/ostiar/audit.db";

// A year and a month: a site that keeps a year (the access-control standard's expectation) can
// still answer a question about the oldest day a month later.
inline constexpr int kDefaultRetentionDays = 400;

// The writer stores what was queued once per window. A crash (SIGKILL, power loss) loses at most
// the rows of the window being gathered and of the batch being committed.
inline constexpr std::chrono::milliseconds kWriteWindow{200};

// Rows waiting while the database is locked or failing: at 5,000 decisions a second, 40 s of
// them, some 50 MB at most.
inline constexpr std::size_t kQueueRows = 200'000;

// How long one statement waits for another connection's lock before the batch is tried again at
// the next window: short, so that a stop is never held up for long.
inline constexpr std::chrono::milliseconds kBusyTimeout{100};

// How often the writer removes rows older than the retention, and how many per transaction (a
// larger one would hold the write lock for long after a retention change).
inline constexpr std::chrono::minutes kPruneInterval{60};
inline constexpr std::size_t kPruneRowsPerTransaction = 10'000;

}  // namespace ostiar::audit
