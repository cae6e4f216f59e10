/*
 * Finds the audit database by parsing the configuration file in the given directory, and returns
 * either its location or a message that says why there is none.
 */
#include "database_path.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "audit/audit_settings.hpp"
#include "audit/store_opener.hpp"
#include "core/config.hpp"

namespace ostiar::auditcli {

std::variant<std::string, PathError> configured_database(const std::filesystem::path& directory) {
    const std::filesystem::path config = directory / core::config_file_name;
    toml::table document;
    try {
        document = toml::parse_file(config.string());
    } catch (const toml::parse_error& error) {
        return PathError{fmt::format("cannot read {}: {}", config.string(), error.description())};
    }
    const toml::node_view audit = document["audit"];
    if (!audit.is_table()) {
        return PathError{fmt::format(
            "{} has no [audit] table: the service keeps no audit trail there (--database names a "
            "file)",
            config.string())};
    }
    const toml::node_view database = audit["database"];
    if (!database) {
        return std::string(audit::kDefaultDatabase);
    }
    // A value of another type, such as database = 5, gives an empty optional and is refused like
    // an empty string.
    const auto path = database.value<std::string>();
    if (!path || path->empty()) {
        return PathError{fmt::format("{}: [audit] database is not a path", config.string())};
    }
    if (audit::backend_of(*path) == audit::Backend::postgresql) {
        return *path;
    }
    // An absolute path replaces the directory when joined, so only a relative one lands under it.
    // A URL must have returned before this.
    return (directory / *path).string();
}

}  // namespace ostiar::auditcli
