// The configuration file, loaded by the service's own code, and what the service makes of it.
#pragma once

#include <optional>

#include "core/config.hpp"
#include "report.hpp"

namespace ostiar::check {

// Loads ostiar_conf.toml from the working directory as the service does. On failure reports the
// service's own diagnostic and returns nothing; on success prints the settings that matter to an
// operator: the DCUs with their resolved door timeouts, the number of granted cards, the
// recipients; then warns for what the service accepts but an installation must not keep (no
// granted card, the shipped example values). The smtp table is never printed (it holds a
// password).
std::optional<core::SystemConfig> check_config(Report& report);

}  // namespace ostiar::check
