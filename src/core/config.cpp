#include "core/config.hpp"

#include <fmt/format.h>

#include "core/config_document.hpp"
#include "core/config_read.hpp"
#include "core/file_text.hpp"
#include "core/startup_error.hpp"

namespace ostiar::core {

SocketAddressV4 SystemConfig::get_server_ip() const {
    auto address = parse_socket_address_v4(fmt::format("{}:{}", server.ip, server.port));
    if (!address) {
        // The value is not repeated: the diagnostic only says that it cannot be parsed.
        throw ConfigError("invalid socket address syntax in server.ip");
    }
    return *address;
}

SystemConfig parse_config(std::string_view text, std::string_view source_name) {
    SystemConfig config;
    read_config_document(parse_config_document(text, source_name), config);
    return config;
}

SystemConfig load_config_from_path(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_file_text(path);
    } catch (const FileTextError& error) {
        throw ConfigError(fmt::format("could not read {}: {}", path.string(), error.what()));
    }
    return parse_config(text, path.string());
}

SystemConfig load_config_from_file() {
    return load_config_from_path(config_file_name);
}

}  // namespace ostiar::core
