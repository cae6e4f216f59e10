// The command line of ostiar-check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ostiar::check {

inline constexpr int default_warn_days = 30;

struct Options {
    std::filesystem::path directory = ".";         // the service's working directory
    std::optional<std::filesystem::path> ca_file;  // the CA that DCUs verify cert.pem with
    int warn_days = default_warn_days;
    // Skips the bind test: the port is taken while the service runs, so a check before a
    // restart would otherwise always fail.
    bool bind_test = true;
};

struct UsageError {
    std::string message;
};

struct HelpRequested {};

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv);

extern const char* const usage_text;

}  // namespace ostiar::check
