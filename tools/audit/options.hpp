// The command line of ostiar-audit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "audit/audit_query.hpp"
#include "core/clock.hpp"

namespace ostiar::auditcli {

enum class Command { list, downtime, verify };
enum class Format { table, csv, json };

struct Options {
    Command command = Command::list;
    std::optional<std::filesystem::path> directory;  // -C: the service's working directory
    std::optional<std::string> database;             // --database: the file itself
    audit::AuditFilter filter;
    Format format = Format::table;
};

struct UsageError {
    std::string message;
};

struct HelpRequested {};

// `now` is what spans like 7d count back from.
std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv,
                                                               core::UtcTime now);

extern const char* const usage_text;

}  // namespace ostiar::auditcli
