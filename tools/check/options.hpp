// The command line of ostiar-check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ostiar::check {

inline constexpr int default_warn_days = 30;

struct Options {
    // The service's working directory; when not given, the current directory if it holds
    // ostiar_conf.toml, else the package's directory.
    std::optional<std::filesystem::path> directory;
    std::optional<std::filesystem::path> ca_file;  // the CA that DCUs verify cert.pem with
    int warn_days = default_warn_days;
    // Skips the bind test: the port is taken while the service runs, so a check before a
    // restart would otherwise always fail.
    bool bind_test = true;
    // Unknown configuration keys and doors of access.toml that dcu_list lacks fail the check
    // instead of warning.
    bool strict = false;
    // Whom the files are checked for; by default the package's user when it exists.
    std::optional<std::string> user;
};

struct UsageError {
    std::string message;
};

struct HelpRequested {};

// Print the configuration keys instead of checking a directory.
struct KeysRequested {};

std::variant<Options, UsageError, HelpRequested, KeysRequested> parse_options(int argc,
                                                                              char** argv);

extern const char* const usage_text;

}  // namespace ostiar::check
