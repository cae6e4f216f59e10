#include "metric_sample.hpp"

#include <cstdlib>
#include <string>

namespace ostiar::status {

std::optional<double> sample_value(std::string_view metrics, std::string_view name) {
    std::size_t start = 0;
    while (start < metrics.size()) {
        std::size_t end = metrics.find('\n', start);
        if (end == std::string_view::npos) {
            end = metrics.size();
        }
        const std::string_view line = metrics.substr(start, end - start);
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == ' ') {
            const std::string value(line.substr(name.size() + 1));
            char* parsed_end = nullptr;
            const double number = std::strtod(value.c_str(), &parsed_end);
            if (parsed_end != value.c_str()) {
                return number;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace ostiar::status
