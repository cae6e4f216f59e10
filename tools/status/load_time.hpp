// When the running configuration was loaded, and how the last reload went, from the service's
// /metrics: the line ostiar-status prints under its table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostiar::status {

// "Configuration loaded at 2026-03-05 14:03:22", in local time, with "; the last reload, at
// <time>, failed" when it did. Nothing when the metrics do not say (an older service).
std::optional<std::string> configuration_line(std::string_view metrics);

}  // namespace ostiar::status
