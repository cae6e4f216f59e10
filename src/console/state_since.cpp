/*
 * Carries each door's start time from one look to the next by rebuilding the map of doors under
 * one lock.
 */
#include "console/state_since.hpp"

#include <cassert>

namespace ostiar::console {

std::vector<core::UtcTime> StateSince::note(const std::vector<dcu::DcuSnapshot>& dcus,
                                            core::UtcTime now) {
    std::vector<core::UtcTime> since;
    since.reserve(dcus.size());
    const std::lock_guard lock(mutex_);
    std::unordered_map<std::string, StateSeen> listed;
    listed.reserve(dcus.size());
    for (const dcu::DcuSnapshot& entry : dcus) {
        // Starts at `now`; an unchanged status takes back its earlier time: seen at 10:00 and
        // again at 10:02 it stays 10:00.
        StateSeen state{entry.status, now};
        if (const auto found = seen_.find(entry.id);
            found != seen_.end() && found->second.status == entry.status) {
            state.since = found->second.since;
        }
        since.push_back(state.since);
        listed.insert_or_assign(entry.id, state);
    }
    // Only doors in `dcus` were copied over, so this drops the others.
    seen_ = std::move(listed);
    assert(since.size() == dcus.size());
    return since;
}

}  // namespace ostiar::console
