// Whether the listening address can be bound right now, as the service would bind it.
#pragma once

#include "core/config.hpp"
#include "report.hpp"

namespace ostiar::check {

void check_listener(const core::SystemConfig& config, Report& report);

}  // namespace ostiar::check
