// The command line of ostiar-status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ostiar::status {

enum class Output { table, json, metrics, check, alive, admission, maintenance };

// When --check turns WARNING and CRITICAL, in DCUs counted: with notifications off a DCU counts
// nowhere. The defaults keep the first checks' verdicts: one DCU Down is critical, one NotSeen
// warns.
struct CheckLimits {
    std::size_t warning = 1;   // DCUs not Up (Down and NotSeen together)
    std::size_t critical = 1;  // DCUs Down
};

struct Options {
    Output output = Output::table;
    std::optional<std::string> socket;  // none: the default
    CheckLimits limits;                 // -w, -c
    std::optional<std::string> dcu;     // --dcu: check this one DCU instead
    std::optional<int> expiry_days;     // --check also looks this many days ahead for expiry
    std::optional<std::string> state;   // --down, --state: the table shows DCUs in this state only
    // `maintenance ID`: the DCU, and until when in seconds since the epoch; none: --end.
    std::string maintenance_dcu;
    std::optional<std::int64_t> maintenance_until;
};

struct UsageError {
    std::string message;
    bool check = false;  // --check was given: the usage error is reported as UNKNOWN
};

struct HelpRequested {};

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv);

extern const char* const usage_text;

}  // namespace ostiar::status
