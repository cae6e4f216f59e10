// The working directory that ostiar-check, ostiar-cards and ostiar-audit look at when -C names
// none.
#pragma once

#include <filesystem>
#include <system_error>

#include "core/config.hpp"

namespace ostiar::check {

inline constexpr const char* package_directory = "/etc/ostiar";

// The current directory when it holds ostiar_conf.toml, else the package's directory.
inline std::filesystem::path default_directory() {
    std::error_code error;
    if (std::filesystem::exists(core::config_file_name, error)) {
        return ".";
    }
    return package_directory;
}

}  // namespace ostiar::check
