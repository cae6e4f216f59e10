// When the running configuration was loaded and how the reloads went: written by the main thread
// at each reload, read by the status thread. One mutex, held only to copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace ostiar::app {

enum class ReloadResult { applied, failed };

struct ReloadRecord {
    core::UtcTime loaded;  // when the running configuration was read (start-up or last reload)
    std::optional<core::UtcTime> last_reload;
    std::optional<ReloadResult> last_result;
    std::uint64_t applied = 0;
    std::uint64_t failed = 0;
};

class ReloadLedger {
  public:
    explicit ReloadLedger(core::UtcTime loaded) { record_.loaded = loaded; }

    void note(ReloadResult result, core::UtcTime at) {
        std::lock_guard lock(mutex_);
        record_.last_reload = at;
        record_.last_result = result;
        if (result == ReloadResult::applied) {
            record_.loaded = at;
            ++record_.applied;
        } else {
            ++record_.failed;
        }
    }

    ReloadRecord read() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

  private:
    mutable std::mutex mutex_;
    ReloadRecord record_;
};

}  // namespace ostiar::app
