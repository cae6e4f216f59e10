// One sample read back from the service's /metrics text.
#pragma once

#include <optional>
#include <string_view>

namespace ostiar::status {

// The value of the sample `name` without labels, if the text has one that parses as a number.
std::optional<double> sample_value(std::string_view metrics, std::string_view name);

}  // namespace ostiar::status
