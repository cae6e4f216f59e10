/*
 * Wraps a master-card policy in a shared read-only snapshot, and sends notifications through the
 * channel.
 */
#include "dcu/shared_registry.hpp"

#include <spdlog/spdlog.h>

namespace ostiar::dcu {

access::PolicySnapshot master_only_snapshot(std::span<const std::string> master_cards) {
    return std::make_shared<const access::AccessPolicy>(access::master_only_policy(master_cards));
}

void notify(const core::Sender<Notification>& sender, std::string text, DcuChange change) {
    // Braces initialise left to right, so the first member copies text before the second moves it.
    Notification notification{text, std::move(text), std::move(change)};
    if (!sender.send(std::move(notification))) {
        spdlog::error("Cannot send email notification");
    }
}

}  // namespace ostiar::dcu
