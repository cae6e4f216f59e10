#include "console/console_service.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "app/console_refusals.hpp"
#include "dcu/registry_snapshot.hpp"
#include "net/tls/tls_context.hpp"

namespace ostiar::console {

std::unique_ptr<ConsoleService> ConsoleService::start(const core::SystemConfig& config,
                                                      ConsoleSources sources) {
    if (!config.console) {
        return nullptr;
    }
    // Its own context: no session tickets, and no ALPN, so a browser speaks HTTP/1.1 to it.
    core::SslContextPtr context = net::build_tls_context(".");
    auto operators = std::make_shared<OperatorList>(config.console->operators);
    std::unique_ptr<ConsoleService> service(new ConsoleService(operators));
    // The doors' states are noted from the start, so that "since" holds before any page asks.
    auto look = [shared = sources.shared, since = sources.since, clock = sources.clock] {
        since->note(dcu::take_snapshot(*shared), clock->utc());
    };
    service->server_.emplace(config.console->listen, std::move(context), operators,
                             make_console_application(std::move(sources)), std::move(look));
    service->server_->start();
    app::note_console_listening();
    return service;
}

void ConsoleService::apply(const core::SystemConfig& config) {
    operators_->replace(config.console ? config.console->operators : std::vector<std::string>{});
    // The reload that calls this has read the same files without a fault; should they have
    // changed since, the console keeps the context it has and says so.
    try {
        server_->replace_context(net::build_tls_context("."));
    } catch (const std::exception& error) {
        spdlog::warn("console: keeps its TLS files: {}", error.what());
    }
}

}  // namespace ostiar::console
