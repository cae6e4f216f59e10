// The one piece of mutable state that HTTP workers and the watchdog share: the registry and the
// notification channel's sending end behind one mutex. Lock order: this mutex first, then the log
// sink's or the channel's own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/channel.hpp"
#include "dcu/notification.hpp"
#include "dcu/registry.hpp"

namespace ostiar::dcu {

struct SharedRegistry {
    std::mutex mutex;
    DcuRegistry registry;                           // guarded by mutex
    core::Sender<Notification> notifications;       // guarded by mutex
    std::unordered_set<std::string> granted_cards;  // guarded by mutex; a reload replaces it
    // The ids in configuration order, for the status; guarded by mutex, a reload replaces it.
    std::vector<std::string> order;

    SharedRegistry(DcuRegistry registry_, core::Sender<Notification> notifications_,
                   std::unordered_set<std::string> granted_cards_,
                   std::vector<std::string> order_ = {})
        : registry(std::move(registry_)),
          notifications(std::move(notifications_)),
          granted_cards(std::move(granted_cards_)),
          order(std::move(order_)) {}
};

using SharedRegistryHandle = std::shared_ptr<SharedRegistry>;

// Sends a notification from under the registry mutex; a gone receiver is logged, not fatal.
void notify(const core::Sender<Notification>& sender, std::string text, DcuChange change = {});

}  // namespace ostiar::dcu
