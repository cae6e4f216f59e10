#include "core/config.hpp"

#include <cassert>
#include <system_error>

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

namespace {

// Flapping needs both halves; a single change is no flapping.
void check_flapping_rule(const SystemConfig& config, const toml::table& document) {
    const GlobalNotificationConfig& notification = config.global.notification;
    if (notification.flap_changes == 1 ||
        (notification.flap_changes == 0) != (notification.flap_minutes == 0)) {
        const toml::node* table = document.at_path("global.notification").node();
        assert(table != nullptr);  // a required table: reading the document checked it is there
        fail_config("flap_changes (2 or more) and flap_minutes (1 or more) go together",
                    std::string("global.notification"), table->source());
    }
}

}  // namespace

SystemConfig parse_config(std::string_view text, std::string_view source_name) {
    const toml::table document = parse_config_document(text, source_name);
    SystemConfig config;
    read_config_document(document, config);
    check_flapping_rule(config, document);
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
