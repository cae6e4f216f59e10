// The DCUs as the service lists them, and the two ways ostiar-status shows them: a table for
// people and a one-line check for monitoring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostiar::status {

struct DcuRow {
    std::string id;
    std::string state;  // "Up", "Down" or "NotSeen"
    std::optional<std::int64_t> seconds_since_heartbeat;
    std::optional<std::string> last_address;
    bool notify = true;     // false: the service mails nothing for it and the check skips it
    bool flapping = false;  // its changes are not mailed until it settles
};

// The JSON list of /dcus; throws std::runtime_error when it is not one.
std::vector<DcuRow> parse_dcus(std::string_view json);

// An id or address on one terminal line: control characters would break it.
std::string printable(std::string_view text);

// "12 s ago", "5 min ago", "3 h ago", "2 d ago"; "-" when never.
std::string describe_age(std::optional<std::int64_t> seconds);

// A header line and one aligned line per DCU.
std::string render_table(const std::vector<DcuRow>& dcus);

struct CheckResult {
    int exit_status = 3;  // Nagios: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
    std::string line;     // e.g. "OK - 3 DCUs up"
};

// DCUs with notifications off are not counted.
CheckResult check_dcus(const std::vector<DcuRow>& dcus);

// The line under the table about notifications held for a minute or more ("2 notifications
// waiting, oldest 3 min"), from the /metrics text; empty otherwise.
std::string waiting_line(std::string_view metrics);
CheckResult check_unreachable(std::string_view why);

}  // namespace ostiar::status
