// A reload's new registry: built from the new configuration aside, then merged with the running
// one under the registry mutex, so that a DCU that stays keeps what the service has learnt of it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "access/access_policy.hpp"
#include "dcu/registry.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::dcu {

struct RegistryChanges {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t changed = 0;  // kept, with a different configuration (door timeout)

    bool operator==(const RegistryChanges&) const = default;
};

// Replaces `running` by `fresh` (as get_dcu_config builds it): an id in both keeps its status,
// last_seen (both clocks) and last address and takes the fresh configuration; an id only in
// `fresh` enters as built (NotSeen); an id only in `running` is gone. `fresh` is left with the
// replaced entries, for the caller to free outside the lock.
RegistryChanges merge_registry(DcuRegistry& running, DcuRegistry& fresh);

// What a reload puts behind the registry mutex; everything is built before the lock is taken.
struct RegistryReplacement {
    DcuRegistry registry;
    access::PolicySnapshot policy;  // never null
    std::vector<std::string> order;
};

// Swaps the replacement in under the mutex and returns what changed among the DCUs. Only the
// merge and the swaps run under it; the old registry and policy are freed after it is released.
RegistryChanges apply_registry_replacement(SharedRegistry& shared, RegistryReplacement replacement);

}  // namespace ostiar::dcu
