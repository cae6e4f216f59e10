// A configuration holding only what the registry reads: the DCUs and the global door timeout.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace ostiar::testing {

inline core::SystemConfig config_with(std::vector<core::DcuConfig> dcus,
                                      std::uint16_t global_door_timeout = 5) {
    core::SystemConfig config;
    config.global.dcu.door_timeout = global_door_timeout;
    config.dcu_list = std::move(dcus);
    return config;
}

}  // namespace ostiar::testing
