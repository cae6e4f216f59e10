// The one piece of mutable state that HTTP workers and the watchdog share: the registry, the
// notification channel's sending end and the access policy in force behind one mutex. Lock order:
// this mutex first, then the log sink's or the channel's own.
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "access/access_policy.hpp"
#include "core/channel.hpp"
#include "core/keyed_rate_limit.hpp"
#include "dcu/local_minute.hpp"
#include "dcu/notification.hpp"
#include "dcu/registry.hpp"

namespace ostiar::dcu {

struct SharedRegistry {
    std::mutex mutex;
    DcuRegistry registry;                      // guarded by mutex
    core::Sender<Notification> notifications;  // guarded by mutex
    // Never null; guarded by mutex. A reload swaps the pointer, so each card decision is made with
    // the old policy or the new one whole; the snapshot itself is read-only.
    access::PolicySnapshot policy;
    // The ids in configuration order, for the status; guarded by mutex, a reload replaces it.
    std::vector<std::string> order;
    LocalMinute local_minute;  // guarded by mutex
    // A DCU removed from the configuration that keeps calling: its error line at most once a
    // minute per id, with a count. Guarded by mutex.
    core::KeyedRateLimit<std::string> unconfigured_lines{std::chrono::minutes(1), 1024};

    SharedRegistry(DcuRegistry registry_, core::Sender<Notification> notifications_,
                   access::PolicySnapshot policy_, std::vector<std::string> order_ = {})
        : registry(std::move(registry_)),
          notifications(std::move(notifications_)),
          policy(std::move(policy_)),
          order(std::move(order_)) {
        assert(policy != nullptr);
    }
};

using SharedRegistryHandle = std::shared_ptr<SharedRegistry>;

// The policy of the granted list alone, as without access.toml.
access::PolicySnapshot master_only_snapshot(std::span<const std::string> master_cards);

// Sends a notification from under the registry mutex; a gone receiver is logged, not fatal.
void notify(const core::Sender<Notification>& sender, std::string text, DcuChange change = {});

}  // namespace ostiar::dcu
