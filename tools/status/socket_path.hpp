// Where the status socket is when the command line does not say.
#pragma once

#include <filesystem>
#include <string>

namespace ostiar::status {

inline constexpr const char* installed_config = "/etc/ostiar/ostiar_conf.toml";
inline constexpr const char* fallback_socket = "/run/ostiar/status.sock";

// status.socket of the configuration file `config` (relative to the file's directory, which is
// the service's working directory) when the file can be read and names one, else the fallback.
std::string default_socket_path(const std::filesystem::path& config = installed_config);

}  // namespace ostiar::status
