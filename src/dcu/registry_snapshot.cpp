/*
 * Copies the shared registry into a list of values that can be read without its mutex. One pass
 * follows the configured order; a second, run only when entries are left over, collects the rest,
 * which are sorted and appended after the lock is released.
 */
#include "dcu/registry_snapshot.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <unordered_set>

namespace ostiar::dcu {

namespace {

DcuSnapshot snapshot_of(const DcuInfo& info) {
    assert(info.dcu_config.door_timeout);  // resolved against the global one when built
    return DcuSnapshot{
        .id = info.dcu_config.id_string,
        .status = info.dcu_status,
        .last_seen = info.last_seen,
        .last_seen_monotonic = info.last_seen_monotonic,
        .door_timeout = info.dcu_config.door_timeout.value_or(0),
        .last_address = info.last_address,
        .notify = info.dcu_config.notify,
        .heard = info.heard,
        .certificate_expiry = info.certificate_expiry,
        .maintenance_until = info.maintenance_until,
    };
}

}  // namespace

std::vector<DcuSnapshot> take_snapshot(SharedRegistry& shared) {
    std::vector<DcuSnapshot> entries;
    std::vector<DcuSnapshot> unordered;
    {
        std::lock_guard lock(shared.mutex);
        entries.reserve(shared.registry.size());
        // Views into the strings of shared.order, valid only while the lock keeps that list in
        // place.
        std::unordered_set<std::string_view> placed;
        for (const std::string& id : shared.order) {
            auto entry = shared.registry.find(id);
            // An id without a registry entry is skipped before it reaches placed, and a repeated
            // id is copied once.
            if (entry != shared.registry.end() && placed.insert(id).second) {
                entries.push_back(snapshot_of(entry->second));
            }
        }
        // placed holds only registry ids, so equal sizes mean none is left; 3 entries with 2
        // placed leave one.
        if (placed.size() != shared.registry.size()) {
            for (const auto& [id, info] : shared.registry) {
                if (!placed.contains(id)) {
                    unordered.push_back(snapshot_of(info));
                }
            }
        }
    }
    std::sort(unordered.begin(), unordered.end(),
              [](const DcuSnapshot& a, const DcuSnapshot& b) { return a.id < b.id; });
    entries.insert(entries.end(), std::make_move_iterator(unordered.begin()),
                   std::make_move_iterator(unordered.end()));
    return entries;
}

}  // namespace ostiar::dcu
