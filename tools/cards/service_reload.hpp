// --reload: `systemctl reload ostiar`, the way the package reloads the service. The unit's
// ExecReload checks the directory with ostiar-check first, then sends SIGHUP, so a reload works
// whether or not server.reload_on_sighup is what an operator remembers it to be, and a
// directory that does not check is never loaded.
#pragma once

#include <optional>
#include <string>

namespace ostiar::cards {

// Empty when systemctl reported success, else what went wrong.
std::optional<std::string> reload_service();

}  // namespace ostiar::cards
