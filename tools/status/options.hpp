// The command line of ostiar-status.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace ostiar::status {

enum class Output { table, json, metrics, check, alive };

struct Options {
    Output output = Output::table;
    std::optional<std::string> socket;  // none: the default
};

struct UsageError {
    std::string message;
    bool check = false;  // --check was given: the usage error is reported as UNKNOWN
};

struct HelpRequested {};

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv);

extern const char* const usage_text;

}  // namespace ostiar::status
