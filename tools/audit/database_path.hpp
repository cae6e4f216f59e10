// Which database the tool reads when --database does not say: the one the service writes, as its
// configuration names it.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace ostiar::auditcli {

struct PathError {
    std::string message;
};

// [audit] database of DIR/ostiar_conf.toml (a file relative to DIR, the service's working
// directory, or a postgresql:// URL as it is), the default file when [audit] names none; an
// error when there is no [audit] table at all.
std::variant<std::string, PathError> configured_database(const std::filesystem::path& directory);

}  // namespace ostiar::auditcli
