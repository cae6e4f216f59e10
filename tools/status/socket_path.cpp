#include "socket_path.hpp"

#include <toml++/toml.h>

namespace ostiar::status {

std::string default_socket_path(const std::filesystem::path& config) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(config, error)) {
        return fallback_socket;
    }
    try {
        const toml::table document = toml::parse_file(config.string());
        if (const auto socket = document["status"]["socket"].value<std::string>();
            socket && !socket->empty()) {
            return (config.parent_path() / *socket).string();
        }
    } catch (const std::exception&) {
        // Unreadable or broken: the service would not run with it either; try the usual place.
    }
    return fallback_socket;
}

}  // namespace ostiar::status
