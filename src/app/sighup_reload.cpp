#include "app/sighup_reload.hpp"

#include <malloc.h>

#include <utility>

#include "access/load_policy.hpp"
#include "dcu/registry.hpp"
#include "net/readiness.hpp"
#include "net/refused_handshake_log.hpp"
#include "net/tls/revocation_count.hpp"
#include "net/tls/tls_context.hpp"
#include "net/tls/tls_expiry.hpp"

namespace ostiar::app {

namespace {

// The handler the server calls on the main thread, one call at a time.
struct SighupReload {
    RunningConfiguration running;
    dcu::SharedRegistryHandle shared;
    ReloadSteps steps;
    std::shared_ptr<ReloadLedger> ledger;

    void operator()() {
        reload_configuration(running, *shared, steps, *ledger);
        // A reload holds two access policies and the parse of one at its peak; once the old one
        // is freed, the heap would otherwise keep that peak for good.
        ::malloc_trim(0);
    }
};

}  // namespace

core::SslContextPtr read_service_tls(const net::TlsContextOptions& options,
                                     std::vector<std::string>* warnings) {
    return net::build_tls_context(".", warnings, options);
}

std::variant<access::LoadedPolicy, access::PolicyProblem> read_service_policy(
    const core::SystemConfig& config) {
    return access::load_policy(".", config.global.cards.granted, dcu::configuration_order(config));
}

std::size_t revoked_entries(const core::SslContextPtr& context) {
    return net::revoked_certificate_count(context.get());
}

void install_tls(net::Server& server, const std::shared_ptr<TlsExpiryLedger>& tls_expiry,
                 core::SslContextPtr context) {
    // Read before the workers share the context.
    tls_expiry->note(net::read_tls_expiry(context.get()));
    server.replace_tls_context(std::move(context));
}

ReloadSteps service_reload_steps(net::Server& server, const ReloadTargets& targets) {
    return ReloadSteps{
        .load_config = core::load_config_from_file,
        .build_tls = std::bind_front(read_service_tls, targets.tls_options),
        .count_revoked = revoked_entries,
        .load_policy = read_service_policy,
        .replace_tls = std::bind_front(install_tls, std::ref(server), targets.tls_expiry),
        .apply_notifier = targets.apply_notifier,
        .log_refused_handshakes = net::set_log_refused_handshakes,
        .recorded = targets.recorded,
        .reloading = net::notify_reloading,
        .ready = net::notify_ready,
    };
}

std::shared_ptr<const ReloadLedger> enable_reload(net::Server& server, RunningConfiguration running,
                                                  ReloadTargets targets) {
    auto ledger = std::make_shared<ReloadLedger>(running.loaded);
    if (running.config.server.reload_on_sighup) {
        ReloadSteps steps = service_reload_steps(server, targets);
        server.on_reload(
            SighupReload{std::move(running), std::move(targets.shared), std::move(steps), ledger});
    }
    return ledger;
}

}  // namespace ostiar::app
