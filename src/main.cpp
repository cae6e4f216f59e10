// ostiar: process entry and the start-up sequence. Everything else lives in the library.
#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "access/policy_problem.hpp"
#include "app/application.hpp"
#include "app/audit_trail.hpp"
#include "app/metrics_only.hpp"
#include "app/reload_ledger.hpp"
#include "app/routes.hpp"
#include "app/sighup_reload.hpp"
#include "app/status_application.hpp"
#include "app/tls_expiry_ledger.hpp"
#include "app/version.hpp"
#include "console/console_service.hpp"
#include "core/channel.hpp"
#include "core/config.hpp"
#include "core/nonlocal_bind.hpp"
#include "core/startup_error.hpp"
#include "core/syslog_sink.hpp"
#include "dcu/shared_registry.hpp"
#include "net/admission/descriptor_limit.hpp"
#include "net/host_address.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/readiness.hpp"
#include "net/refused_handshake_log.hpp"
#include "net/server.hpp"
#include "net/status_server.hpp"
#include "net/tls/key_exchange_groups.hpp"
#include "net/tls/tls_expiry.hpp"
#include "supervision/mailer.hpp"
#include "supervision/notifier.hpp"
#include "supervision/notifier_setup.hpp"
#include "supervision/serving_watch.hpp"
#include "supervision/state_keeper.hpp"
#include "supervision/watchdog.hpp"
#include "supervision/webhook.hpp"

namespace {

using namespace ostiar;
using core::FatalError;
using core::StartupError;

// The background threads are never joined: they end with the process.
template <typename Function>
void spawn_detached(Function&& function) {
    try {
        std::thread(std::forward<Function>(function)).detach();
    } catch (const std::system_error& error) {
        throw FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

// The notifier's counts, as the status shows them.
app::NotificationTotals notification_totals(const supervision::Notifier& notifier) {
    const supervision::NotifierStatus status = notifier.status();
    app::NotificationTotals totals;
    totals.sent = status.counts.mailed;
    totals.not_mailed = status.counts.not_mailed;
    totals.not_sent = status.counts.not_sent;
    totals.waiting = status.waiting;
    totals.oldest_waiting_seconds =
        std::chrono::duration<double>(status.oldest_age.value_or(std::chrono::nanoseconds(0)))
            .count();
    totals.flapping = status.flapping;
    return totals;
}

// The status socket, and the TCP listener for /metrics beside it, when the configuration names
// them. Each serves until destroyed; the socket file goes with its server.
struct StatusListeners {
    std::optional<net::StatusServer> socket;
    std::optional<net::StatusServer> metrics;
};

void start_status_servers(StatusListeners& listeners, const core::SystemConfig& config,
                          dcu::SharedRegistryHandle shared, core::UtcTime started,
                          std::shared_ptr<supervision::Notifier> notifier,
                          std::shared_ptr<const app::ReloadLedger> reloads,
                          std::shared_ptr<const std::atomic<bool>> serving,
                          std::shared_ptr<const app::TlsExpiryLedger> tls_expiry,
                          std::shared_ptr<const app::ServiceTrail> trail) {
    if (!config.status) {
        return;
    }
    auto mails = [webhook = !config.global.notification.webhook_command.empty()] {
        const supervision::MailCounts counts = supervision::mail_counts();
        const supervision::WebhookCounts webhooks = supervision::webhook_counts();
        return app::MailTotals{counts.sent, counts.failed, webhook, webhooks.sent, webhooks.failed};
    };
    const net::Application status = app::make_status_application(
        app::StatusSources{.shared = std::move(shared),
                           .mails = mails,
                           .notifications = [notifier] { return notification_totals(*notifier); },
                           .serving = [serving] { return serving->load(); },
                           .started = started,
                           .reloads = std::move(reloads),
                           .tls_expiry = std::move(tls_expiry),
                           .audit = [trail] { return app::audit_totals(*trail); }});
    listeners.socket.emplace(config.status->socket, status,
                             net::StatusServerLimits{.accepts_post = true});
    if (config.status->metrics_listen) {
        listeners.metrics.emplace(*config.status->metrics_listen, app::metrics_only(status));
    }
    listeners.socket->start();
    if (listeners.metrics) {
        listeners.metrics->start();
    }
}

// The console, when the configuration has a [console] table; it serves until destroyed.
std::shared_ptr<console::ConsoleService> start_console(
    const core::SystemConfig& config, dcu::SharedRegistryHandle shared,
    std::shared_ptr<supervision::Notifier> notifier,
    std::shared_ptr<const std::atomic<bool>> serving) {
    console::ConsoleSources sources;
    sources.shared = std::move(shared);
    sources.notifications = [notifier] { return notification_totals(*notifier); };
    sources.mails = [] {
        const supervision::MailCounts counts = supervision::mail_counts();
        return app::MailTotals{counts.sent, counts.failed};
    };
    sources.serving = [serving]() -> std::optional<bool> { return serving->load(); };
    if (config.audit) {
        sources.audit_database = config.audit->database;
    }
    return console::ConsoleService::start(config, std::move(sources));
}

// The notifier and the end of the stop's time for it. Whatever way run_service ends, what the
// notifier still holds is sent by then or named in one line: an immediate stop (no deadline) only
// names it.
struct NotifierStop {
    std::shared_ptr<supervision::Notifier> notifier;
    std::shared_ptr<supervision::Notifier> webhook;  // none without a webhook command
    std::optional<core::MonotonicTime> deadline;

    explicit NotifierStop(std::shared_ptr<supervision::Notifier> started)
        : notifier(std::move(started)) {}
    NotifierStop(const NotifierStop&) = delete;
    NotifierStop& operator=(const NotifierStop&) = delete;
    ~NotifierStop() {
        const core::MonotonicTime end = deadline.value_or(core::system_clock().monotonic());
        notifier->finish(end);
        if (webhook) {
            webhook->finish(end);
        }
    }
};

std::shared_ptr<supervision::Notifier> make_notifier(
    const core::SystemConfig& config, core::Receiver<dcu::Notification> receiver, bool serving,
    const std::vector<supervision::RememberedDcu>& recalled) {
    supervision::NotifierConfiguration setup = supervision::notifier_configuration(config);
    const core::MonotonicTime now = core::system_clock().monotonic();
    supervision::NotificationPolicy policy(setup.rules, setup.dcus, now, std::move(setup.style));
    policy.recall(recalled, core::system_clock().utc(), now);
    policy.serving(serving, now);
    return std::make_shared<supervision::Notifier>(std::move(receiver), std::move(policy),
                                                   supervision::mail_sender(std::move(setup.mail)));
}

// A reload's recipients, sender and notification rules, for the next mail.
void reconfigure_notifier(const std::shared_ptr<supervision::Notifier>& notifier,
                          const core::SystemConfig& config) {
    supervision::NotifierConfiguration setup = supervision::notifier_configuration(config);
    notifier->reconfigure(setup.rules, setup.dcus, std::move(setup.style),
                          supervision::mail_sender(std::move(setup.mail)));
}

// Whether this host holds server.ip, the service address that a standby pair moves between its
// hosts; read before the notifier starts so that a standby sends no start-up summary.
supervision::ServingWatch make_serving_watch(const core::SystemConfig& config) {
    const std::optional<std::array<std::uint8_t, 4>> ip = core::parse_ipv4(config.server.ip);
    supervision::ServingWatch watch;
    watch.address = config.server.ip;
    watch.check = [ip]() -> std::optional<bool> {
        // An address that does not parse fails the bind later, with its own message.
        return ip ? net::is_host_address(*ip) : std::optional<bool>(true);
    };
    supervision::start_watch(watch);
    return watch;
}

// The listener. A service address that is not this host's can be bound only with the kernel's
// non-local bind, which is how the standby of a pair listens before it holds the address.
void bind_listener(net::Server& server, const core::SocketAddressV4& address) {
    try {
        server.bind(address);
    } catch (const StartupError& error) {
        if (net::is_host_address(address.octets).value_or(true)) {
            throw;
        }
        throw StartupError(
            fmt::format("{}\n{}", error.what(), net::not_host_address_line(address.ip_text())));
    }
}

spdlog::level::level_enum spdlog_level(core::LogLevel level) {
    switch (level) {
        case core::LogLevel::error:
            return spdlog::level::err;
        case core::LogLevel::warning:
            return spdlog::level::warn;
        case core::LogLevel::info:
            return spdlog::level::info;
        case core::LogLevel::debug:
            break;
    }
    return spdlog::level::debug;
}

void run_service() {
    const core::UtcTime started = core::system_clock().utc();
    core::install_syslog_logger();
    core::SystemConfig config;
    try {
        config = core::load_config_from_file();
    } catch (const core::ConfigError& error) {
        throw FatalError(error.what());
    }
    // The configured threshold holds from here on; a reload keeps it and warns that it needs a
    // restart.
    spdlog::set_level(spdlog_level(config.log.level));

    auto policy = app::read_service_policy(config);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&policy)) {
        throw FatalError(access::describe(*problem));
    }
    access::LoadedPolicy& access_policy = std::get<access::LoadedPolicy>(policy);

    // Stopped once the server is gone, so that the last answers' rows are written too.
    const std::shared_ptr<app::ServiceTrail> trail = app::open_service_trail(config);
    const app::ServiceTrailStop trail_stop{trail};

    auto [notification_sender, notification_receiver] = core::make_channel<dcu::Notification>();
    // The registry holds the only reference, so the reload that replaces the policy frees it.
    auto shared = std::make_shared<dcu::SharedRegistry>(
        dcu::get_dcu_config(config), std::move(notification_sender),
        std::move(access_policy.policy), dcu::configuration_order(config));
    // What the last run knew of each DCU, before the watchdog looks at any.
    const supervision::StateRead state_read =
        config.state
            ? supervision::read_state_file(config.state->file, *shared, supervision::host_name())
            : supervision::StateRead{};

    // Whether this host holds the service address, as the serving watch last saw it.
    auto holds_address = std::make_shared<std::atomic<bool>>(true);
    // On a host of a standby pair (the only one with the non-local bind), all DCUs lost at once
    // most likely went to the other host: one event, not a DOWN per door.
    supervision::SharedAddressWatch pair{
        .serving_shared =
            [holds_address] { return holds_address->load() && core::nonlocal_bind_on(); },
        .host = supervision::host_name()};
    spawn_detached([shared, timeout = std::chrono::seconds(config.global.dcu.heartbeat_timeout),
                    pair = std::move(pair)] { supervision::run_watchdog(shared, timeout, pair); });

    std::vector<std::string> tls_warnings;
    const net::TlsContextOptions tls_options = net::read_tls_context_options(config.tls);
    core::SslContextPtr tls_context = app::read_service_tls(tls_options, &tls_warnings);
    const std::string groups_line =
        net::key_exchange_groups_line(net::key_exchange_groups(tls_context.get()));
    auto tls_expiry = std::make_shared<app::TlsExpiryLedger>();
    tls_expiry->note(net::read_tls_expiry(tls_context.get()));
    app::RunningConfiguration running{config, app::revoked_entries(tls_context), started};

    net::set_counted_routes(app::route_paths());
    net::set_log_refused_handshakes(config.server.log_refused_handshakes);
    // Ends after the notifier's stop, so that its last write knows what was mailed.
    std::optional<supervision::StateKeeper> state_keeper;
    // Made once the listener is bound; a stop can come only from the server's run.
    std::optional<NotifierStop> notifier_stop;
    net::ServerSettings settings;
    settings.workers = net::available_cpus();
    settings.on_stop = [&notifier_stop, limit = settings.graceful_shutdown_timeout](bool graceful) {
        assert(notifier_stop);
        const core::MonotonicTime now = core::system_clock().monotonic();
        if (!graceful) {
            notifier_stop->deadline = now;  // even after a SIGTERM: stop at once
        } else if (!notifier_stop->deadline) {
            notifier_stop->deadline = now + limit;
            notifier_stop->notifier->flush();
            if (notifier_stop->webhook) {
                notifier_stop->webhook->flush();
            }
        }
    };
    net::Server server(std::move(settings), std::move(tls_context),
                       app::make_application_factory(shared, app::route_observer(trail)));
    core::SocketAddressV4 address;
    try {
        address = config.get_server_ip();
    } catch (const core::ConfigError& error) {
        throw FatalError(error.what());
    }
    bind_listener(server, address);
    // A start that fails leaves nothing in the log: what it would say waits for the listener.
    for (const std::string& warning : tls_warnings) {
        spdlog::warn("{}", warning);
    }
    spdlog::info("{}", groups_line);
    for (const access::PolicyProblem& warning : access_policy.warnings) {
        spdlog::warn("{}", access::describe(warning));
    }
    if (config.state) {
        supervision::log_state_read(state_read);
    }

    supervision::ServingWatch serving_watch = make_serving_watch(config);
    holds_address->store(serving_watch.serving);
    app::record_start(*trail, config, serving_watch.serving);
    notifier_stop.emplace(
        make_notifier(config, app::record_changes(trail, std::move(notification_receiver)),
                      serving_watch.serving, state_read.rules));
    notifier_stop->webhook = supervision::make_webhook_notifier(
        config, *notifier_stop->notifier, serving_watch.serving, state_read.rules);
    if (notifier_stop->webhook) {
        spawn_detached([webhook = notifier_stop->webhook] { webhook->run(); });
    }
    notifier_stop->notifier->on_flapping([trail](const supervision::FlapChange& change) {
        app::record_flapping(*trail, change.id, change.begins);
    });
    spawn_detached([notifier = notifier_stop->notifier] { notifier->run(); });
    if (config.state) {
        supervision::start_state_keeper(state_keeper, config.state->file, shared,
                                        notifier_stop->notifier, supervision::host_name());
    }
    // The one flag first: the metrics, the watchdog and the console read it.
    serving_watch.changed = [holds_address, notifier = notifier_stop->notifier,
                             webhook = notifier_stop->webhook, trail](bool serving) {
        holds_address->store(serving);
        app::record_serving(*trail, serving);
        notifier->serving(serving);
        if (webhook) {
            webhook->serving(serving);
        }
    };
    spawn_detached(
        [watch = std::move(serving_watch)] { supervision::run_serving_watch(std::move(watch)); });
    const std::shared_ptr<console::ConsoleService> console =
        start_console(config, shared, notifier_stop->notifier, holds_address);

    const std::shared_ptr<const app::ReloadLedger> reloads = app::enable_reload(
        server, std::move(running),
        {.shared = shared,
         .tls_expiry = tls_expiry,
         .tls_options = tls_options,
         .apply_notifier =
             [notifier = notifier_stop->notifier, webhook = notifier_stop->webhook,
              console](const core::SystemConfig& fresh) {
                 reconfigure_notifier(notifier, fresh);
                 if (webhook) {
                     supervision::reconfigure_webhook_notifier(*webhook, fresh);
                 }
                 if (console) {
                     console->apply(fresh);
                 }
             },
         .recorded =
             [trail](app::ReloadResult result, const core::SystemConfig& in_force,
                     const std::string& reason) {
                 app::record_reload(*trail, result, in_force, reason);
             }});
    StatusListeners status;
    start_status_servers(status, config, shared, started, notifier_stop->notifier, reloads,
                         holds_address, tls_expiry, trail);
    // The listener accepts from here on (connections wait in its backlog until the workers run).
    net::notify_ready();
    server.run();
}

constexpr std::string_view help_text =
    "usage: ostiar [--version | --help]\n"
    "\n"
    "Supervises door control units over HTTPS with TLS client certificates. The service takes\n"
    "no arguments: it reads ostiar_conf.toml and its certificates from the working directory\n"
    "and logs to the system log. See ostiar(8).\n"
    "\n"
    "Options:\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n";

// --version and --help answer without starting. Any other argument is ignored, as it always was:
// the service is started by a service manager that passes none.
std::optional<int> answer_option(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--version") {
            std::fputs(fmt::format("ostiar {}\n", app::version()).c_str(), stdout);
            return 0;
        }
        if (argument == "--help") {
            std::fwrite(help_text.data(), 1, help_text.size(), stdout);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> answered = answer_option(argc, argv)) {
        std::fflush(stdout);
        return *answered;
    }
    // A write to a closed connection must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection holds a descriptor; the soft limit a service manager gives by default is
    // far below what the connection limits need.
    net::raise_descriptor_limit();
    int status = 0;
    try {
        run_service();
    } catch (const FatalError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 101;
    } catch (const StartupError& error) {
        std::fprintf(stderr, "Error: %s\n", error.what());
        status = 1;
    } catch (const std::exception& error) {
        // Whatever else escaped: a fatal start-up failure with its message, not std::terminate.
        std::fprintf(stderr, "%s\n", error.what());
        status = 101;
    } catch (...) {
        std::fprintf(stderr, "unknown error\n");
        status = 101;
    }
    // Whatever stopped the process, the lines still queued get a bounded time to reach the log.
    core::flush_syslog_before_exit();
    // _Exit: the detached background threads must neither delay the exit nor race static
    // destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
