// The expiry part of the monitoring check: what of the service's TLS files and the DCUs'
// certificates runs out within a horizon, read from the /metrics text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dcu_check.hpp"

namespace ostiar::status {

struct ExpiryFinding {
    std::string what;     // "server certificate", "certificate of door-1", ...
    bool update = false;  // a date something is due (passes, comes) rather than an end (expires)
    double seconds_left = 0;  // negative: already past
};

// Everything whose time stamp in `metrics` lies before now + days, soonest first: the server and
// CA certificates, the revocation list's next update and every DCU certificate the service has
// seen.
std::vector<ExpiryFinding> find_expiring(std::string_view metrics, double now_epoch_seconds,
                                         int days);

// The check of the DCUs with the findings added: WARNING for what runs out within the horizon,
// CRITICAL for what already has; the worse of the two results wins.
CheckResult add_expiry(CheckResult dcus, const std::vector<ExpiryFinding>& findings, int days);

}  // namespace ostiar::status
