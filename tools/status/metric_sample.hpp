// One sample read back from the service's /metrics text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostiar::status {

// The value of the sample `name` without labels, if the text has one that parses as a number.
std::optional<double> sample_value(std::string_view metrics, std::string_view name);

// Every sample of `name` that has an `id` label, as (id, value), in the order of the text.
std::vector<std::pair<std::string, double>> samples_by_id(std::string_view metrics,
                                                          std::string_view name);

}  // namespace ostiar::status
