// SIGHUP's reload wired to the running service: the steps read the service's files with
// start-up's own readers and hand what changed to its server; the notifier's step is given by
// start-up, which alone sees the notifier's layer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "access/access_policy.hpp"
#include "access/policy_problem.hpp"
#include "app/reload.hpp"
#include "app/reload_ledger.hpp"
#include "app/tls_expiry_ledger.hpp"
#include "core/config.hpp"
#include "core/openssl_handles.hpp"
#include "dcu/shared_registry.hpp"
#include "net/server.hpp"

namespace ostiar::app {

// What a reload changes besides the server's TLS context.
struct ReloadTargets {
    dcu::SharedRegistryHandle shared;
    std::shared_ptr<TlsExpiryLedger> tls_expiry;
    // What start-up built its TLS context with: a reload builds the new one alike, with the
    // same session ticket keys.
    net::TlsContextOptions tls_options;
    // Recipients, sender and the notification rules, for the next mail.
    std::function<void(const core::SystemConfig&)> apply_notifier;
    // Each reload's result, for the audit trail (ReloadSteps::recorded); empty: none.
    std::function<void(ReloadResult, const core::SystemConfig&, const std::string& reason)>
        recorded;
};

// The TLS files of the working directory, as start-up reads them.
core::SslContextPtr read_service_tls(const net::TlsContextOptions& options,
                                     std::vector<std::string>* warnings);

// access.toml and cards.csv of the working directory, for the granted list and DCUs of `config`.
std::variant<access::LoadedPolicy, access::PolicyProblem> read_service_policy(
    const core::SystemConfig& config);

// The entries of the revocation lists that `context` checks.
std::size_t revoked_entries(const core::SslContextPtr& context);

// New handshakes on `server` use `context`; the status shows its expiry times.
void install_tls(net::Server& server, const std::shared_ptr<TlsExpiryLedger>& tls_expiry,
                 core::SslContextPtr context);

// The steps of a reload of the service that `server` serves.
ReloadSteps service_reload_steps(net::Server& server, const ReloadTargets& targets);

// With server.reload_on_sighup in `running`, SIGHUP on `server` reloads (set before the server
// runs); without it nothing is set up and SIGHUP changes nothing. Either way, the ledger of the
// reloads that the status reads.
std::shared_ptr<const ReloadLedger> enable_reload(net::Server& server, RunningConfiguration running,
                                                  ReloadTargets targets);

}  // namespace ostiar::app
