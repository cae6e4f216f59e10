// ostiar-cards check: what the service would refuse, and what it would accept but is likely a
// mistake.
#pragma once

#include <filesystem>

#include "access/local_time.hpp"
#include "report.hpp"

namespace ostiar::cards {

void check_policy(const std::filesystem::path& directory, bool strict,
                  const access::LocalTime& today, check::Report& report);

}  // namespace ostiar::cards
