// Since when each door has been in its state. The registry keeps only the state itself, so the
// console notes the time it first sees each state: from the start on (every door NotSeen) and then
// at each look, which the console takes every few seconds, so a time is that late at most.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "dcu/registry_snapshot.hpp"

namespace ostiar::console {

struct StateSeen {
    dcu::OnlineStatus status = dcu::OnlineStatus::NotSeen;
    core::UtcTime since;
};

class StateSince {
  public:
    // Notes the states of `dcus` at `now`; a door seen first is taken to be in its state since
    // then. Doors no longer listed are forgotten. Returns the time of each, in the order of `dcus`.
    std::vector<core::UtcTime> note(const std::vector<dcu::DcuSnapshot>& dcus, core::UtcTime now);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, StateSeen> seen_;  // guarded by mutex_
};

}  // namespace ostiar::console
