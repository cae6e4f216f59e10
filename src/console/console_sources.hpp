// What the console reads, all of it read-only: the registry, the notifier's counts, whether this
// host serves, and the audit trail's file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/status_metrics.hpp"
#include "console/state_since.hpp"
#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::console {

struct ConsoleSources {
    dcu::SharedRegistryHandle shared;
    // The notifier's counts; it lives in a layer this one does not see. Empty: none shown.
    std::function<app::NotificationTotals()> notifications;
    std::function<app::MailTotals()> mails;
    // Whether this host holds the service address; empty or none: not known.
    std::function<std::optional<bool>()> serving;
    // The audit trail's database; none: the pages that need it say there is none.
    std::optional<std::string> audit_database;
    std::chrono::milliseconds audit_time_limit{3000};
    std::size_t audit_row_limit = 5000;
    std::shared_ptr<StateSince> since = std::make_shared<StateSince>();
    const core::Clock* clock = &core::system_clock();
};

}  // namespace ostiar::console
