/*
 * Words the load time of the configuration from the metrics text as one line, in the host's time
 * zone and without fractions of a second.
 */
#include "load_time.hpp"

#include <ctime>

#include <fmt/format.h>

#include "metric_sample.hpp"

namespace ostiar::status {

namespace {

std::string local_time(double epoch_seconds) {
    const auto seconds = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    // std::tm counts years from 1900 and months from 0.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::optional<std::string> configuration_line(std::string_view metrics) {
    const auto loaded = sample_value(metrics, "ostiar_configuration_load_time_seconds");
    if (!loaded) {
        return std::nullopt;
    }
    std::string line = fmt::format("Configuration loaded at {}", local_time(*loaded));
    const auto last = sample_value(metrics, "ostiar_last_reload_time_seconds");
    const auto success = sample_value(metrics, "ostiar_last_reload_success");
    // The failure is mentioned only when both samples are there; without the load time above, the
    // whole line is dropped.
    if (last && success && *success == 0) {
        line += fmt::format("; the last reload, at {}, failed", local_time(*last));
    }
    return line;
}

}  // namespace ostiar::status
