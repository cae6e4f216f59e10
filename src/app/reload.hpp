// SIGHUP's reload: read and check everything start-up reads, with the same code; apply it only
// when all of it is good, else change nothing and say why. Runs on the main thread, one at a time;
// the registry mutex is held only for the swap (dcu/registry_merge.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "access/access_policy.hpp"
#include "access/policy_problem.hpp"
#include "app/reload_ledger.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/openssl_handles.hpp"
#include "dcu/registry_merge.hpp"
#include "dcu/shared_registry.hpp"

namespace ostiar::app {

// What the service runs with now.
struct RunningConfiguration {
    core::SystemConfig config;
    std::size_t revoked = 0;  // entries of the revocation lists in use
    core::UtcTime loaded;
};

struct ReloadSteps {
    // Start-up's own readers: core::load_config_from_file, net::build_tls_context. They throw
    // the errors start-up reports (ConfigError, FatalError, StartupError).
    std::function<core::SystemConfig()> load_config;
    std::function<core::SslContextPtr(std::vector<std::string>* warnings)> build_tls;
    std::function<std::size_t(const core::SslContextPtr&)> count_revoked;
    // The access policy of the working directory for a configuration (access::load_policy);
    // empty: the configuration's granted list alone.
    std::function<std::variant<access::LoadedPolicy, access::PolicyProblem>(
        const core::SystemConfig&)>
        load_policy;
    // New handshakes use the new context.
    std::function<void(core::SslContextPtr)> replace_tls;
    // Recipients, sender and notification settings, for the next mail.
    std::function<void(const core::SystemConfig&)> apply_notifier;
    // Whether refused TLS clients are logged, from the next refusal on.
    std::function<void(bool)> log_refused_handshakes;
    // Told each reload's result: the configuration in force after it, and the reason (what
    // refused it, or the summary line and the restart warnings of one applied).
    std::function<void(ReloadResult, const core::SystemConfig&, const std::string& reason)>
        recorded;
    // sd_notify RELOADING=1 and READY=1; empty: nothing is told.
    std::function<void()> reloading;
    std::function<void()> ready;
    const core::Clock* clock = &core::system_clock();
};

// One reload; logs its result. `running` and `ledger` follow an applied reload.
ReloadResult reload_configuration(RunningConfiguration& running, dcu::SharedRegistry& shared,
                                  const ReloadSteps& steps, ReloadLedger& ledger);

// One warning per restart-only setting (core/config_keys.cpp marks them) that `fresh` changes;
// then `fresh` takes the running values of them, as what now runs.
std::vector<std::string> keep_restart_only_settings(const core::SystemConfig& running,
                                                    core::SystemConfig& fresh);

// The cards and groups of access.toml and cards.csv in force.
struct PolicyCounts {
    std::size_t cards = 0;
    std::size_t groups = 0;
};

struct ReloadSummary {
    std::size_t dcus = 0;
    dcu::RegistryChanges dcu_changes;
    std::size_t cards = 0;
    std::size_t cards_added = 0;
    std::size_t cards_removed = 0;
    std::size_t revoked = 0;
    std::ptrdiff_t revoked_change = 0;
    std::optional<PolicyCounts> access_policy;  // none without access.toml
};

// "Configuration reloaded: 301 DCUs (1 added, 0 removed, 2 changed), 14 granted cards (+1 −0),
// revocation list 3 entries (+1)", and with access.toml ", access policy 50000 cards in 12
// groups"
std::string reload_summary_line(const ReloadSummary& summary);

// The time of the log's own stamps, in local time: "2026-03-05 14:03:22".
std::string local_time_text(core::UtcTime time);

}  // namespace ostiar::app
