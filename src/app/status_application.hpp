// What the status socket serves: /dcus, /metrics, /tls-failures and /admission to read, and the
// one write, POST /maintenance (maintenance_request.hpp).
// Reading takes the registry mutex only to copy the entries; the counters are summed without a
// lock of the workers.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/reload_ledger.hpp"
#include "app/status_metrics.hpp"
#include "app/tls_expiry_ledger.hpp"
#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"
#include "net/http/application.hpp"

namespace ostiar::app {

struct StatusSources {
    dcu::SharedRegistryHandle shared;
    // The notifier's counts; it lives in a layer this one does not see.
    std::function<MailTotals()> mails;
    std::function<NotificationTotals()> notifications;
    // Whether this host holds the service address now; none: it serves, as a single host does.
    std::function<bool()> serving;
    core::UtcTime started;
    // When the configuration was loaded and how the reloads went; none: loaded at `started`.
    std::shared_ptr<const ReloadLedger> reloads;
    // The expiry times of the TLS files in use; none: the series are left out.
    std::shared_ptr<const TlsExpiryLedger> tls_expiry;
    // The audit trail's counts; empty or none: there is no trail and its series are left out.
    std::function<std::optional<AuditTotals>()> audit;
    const core::Clock* clock = &core::system_clock();
};

net::Application make_status_application(StatusSources sources);

}  // namespace ostiar::app
