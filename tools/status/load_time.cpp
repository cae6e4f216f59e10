#include "load_time.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace ostiar::status {

namespace {

// The value of the sample `name` (no labels) in Prometheus text, if there is one.
std::optional<double> sample(std::string_view metrics, std::string_view name) {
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

std::string local_time(double epoch_seconds) {
    const auto seconds = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::optional<std::string> configuration_line(std::string_view metrics) {
    const auto loaded = sample(metrics, "ostiar_configuration_load_time_seconds");
    if (!loaded) {
        return std::nullopt;
    }
    std::string line = fmt::format("Configuration loaded at {}", local_time(*loaded));
    const auto last = sample(metrics, "ostiar_last_reload_time_seconds");
    const auto success = sample(metrics, "ostiar_last_reload_success");
    if (last && success && *success == 0) {
        line += fmt::format("; the last reload, at {}, failed", local_time(*last));
    }
    return line;
}

}  // namespace ostiar::status
