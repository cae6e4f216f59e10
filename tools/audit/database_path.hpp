// Which database the tool reads when --database does not say: the one the service writes, as its
// configuration names it.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace ostiar::auditcli {

inline constexpr const char* package_directory = "/etc/ostiar";

struct PathError {
    std::string message;
};

// The current directory when it holds ostiar_conf.toml, else the package's directory.
std::filesystem::path default_directory();

// [audit] database of DIR/ostiar_conf.toml (relative to DIR, the service's working directory),
// the default file when [audit] names none; an error when there is no [audit] table at all.
std::variant<std::string, PathError> configured_database(const std::filesystem::path& directory);

}  // namespace ostiar::auditcli
