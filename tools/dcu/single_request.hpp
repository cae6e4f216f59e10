// The commissioning commands: one request (heartbeat, card, event or a raw GET), printed with
// its status, headers and body, and the meaning of the reply decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options.hpp"

namespace ostiar::dcusim {

// Returns the exit status: 0 for a response with status 200, 1 otherwise.
int run_single(const Options& options);

// The Unix time in a heartbeat reply {"unix_timestamp":"0x<HEX>"}, if it has that form.
std::optional<long long> heartbeat_time(std::string_view body);

// "2024-06-01 12:00:00 UTC"
std::string utc_text(long long unix_seconds);

}  // namespace ostiar::dcusim
