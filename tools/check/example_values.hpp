// The example values of the shipped ostiar_conf.toml, which an installation must replace.
#pragma once

#include "core/config.hpp"
#include "report.hpp"

namespace ostiar::check {

// Warns for each example value still in the configuration: a recipient at a domain reserved for
// examples, the example card, the example DCUs.
void check_example_values(const core::SystemConfig& config, Report& report);

}  // namespace ostiar::check
