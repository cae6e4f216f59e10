// The console as the service runs it: made at start when the configuration has a [console]
// table, else not at all (no thread, no socket); a reload gives it the operators anew.
#pragma once

#include <memory>
#include <optional>

#include "console/console_server.hpp"
#include "console/console_sources.hpp"
#include "console/operator_check.hpp"
#include "core/config.hpp"

namespace ostiar::console {

class ConsoleService {
  public:
    // None without config.console. Builds its own TLS context from the service's files in the
    // working directory (the same certificate, CA and revocation list) and listens; throws what
    // build_tls_context and the listener throw.
    static std::unique_ptr<ConsoleService> start(const core::SystemConfig& config,
                                                 ConsoleSources sources);

    // The operators of a reloaded configuration (its listen address is the running one), and the
    // TLS files as they are now, for new handshakes: a revoked operator is refused from then on.
    void apply(const core::SystemConfig& config);

  private:
    explicit ConsoleService(std::shared_ptr<OperatorList> operators)
        : operators_(std::move(operators)) {}

    std::shared_ptr<OperatorList> operators_;
    std::optional<ConsoleServer> server_;
};

}  // namespace ostiar::console
