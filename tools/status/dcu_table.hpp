// The DCUs as the service lists them, and the table that shows them to people.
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
    // In maintenance until this UTC time: served and tracked, not mailed. None: not.
    std::optional<std::string> maintenance_until;
};

// The JSON list of /dcus; throws std::runtime_error when it is not one.
std::vector<DcuRow> parse_dcus(std::string_view json);

// "12 s ago", "5 min ago", "3 h ago", "2 d ago"; "never" without a heartbeat.
std::string describe_age(std::optional<std::int64_t> seconds);

// An id or address on one terminal line: control characters become '?'.
std::string printable(std::string_view text);

// A header line and one aligned line per DCU.
std::string render_table(const std::vector<DcuRow>& dcus);

// The rows whose state is `state` ("Up", "Down", "NotSeen"), in their order.
std::vector<DcuRow> rows_in_state(const std::vector<DcuRow>& dcus, std::string_view state);

// The line under the table about notifications held for a minute or more ("2 notifications
// waiting, oldest 3 min"), from the /metrics text; empty otherwise.
std::string waiting_line(std::string_view metrics);

}  // namespace ostiar::status
