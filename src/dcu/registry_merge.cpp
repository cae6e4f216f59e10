#include "dcu/registry_merge.hpp"

#include <cassert>
#include <mutex>
#include <utility>

namespace ostiar::dcu {

RegistryChanges merge_registry(DcuRegistry& running, DcuRegistry& fresh) {
    RegistryChanges changes;
    for (auto& [id, info] : fresh) {
        const auto old = running.find(id);
        if (old == running.end()) {
            ++changes.added;
            continue;
        }
        if (old->second.dcu_config != info.dcu_config) {
            ++changes.changed;
        }
        // Everything learnt of the DCU stays; only its configuration is the new one.
        DcuInfo kept = old->second;
        kept.dcu_config = std::move(info.dcu_config);
        info = std::move(kept);
    }
    // Every fresh id is either added or kept, so what is left of the running ones is removed.
    assert(fresh.size() >= changes.added);
    changes.removed = running.size() - (fresh.size() - changes.added);
    running.swap(fresh);
    return changes;
}

RegistryChanges apply_registry_replacement(SharedRegistry& shared,
                                           RegistryReplacement replacement) {
    assert(replacement.policy != nullptr);
    RegistryChanges changes;
    {
        std::lock_guard lock(shared.mutex);
        changes = merge_registry(shared.registry, replacement.registry);
        shared.policy.swap(replacement.policy);
        shared.order.swap(replacement.order);
    }
    // `replacement` now holds the old registry, policy and order: freed here, outside the lock.
    return changes;
}

}  // namespace ostiar::dcu
