// Fuzz targets run millions of inputs: log lines are still formatted at every level, so the code
// that renders outside values into lines is exercised, but they go nowhere.
#pragma once

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace ostiar::fuzz {

inline void quiet_log() {
    auto logger =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace ostiar::fuzz
