// The monitoring check over the DCUs, after the Nagios plugin convention: a summary line with
// performance data after a '|', and when the summary leaves names out, every DCU not Up on the
// lines below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dcu_table.hpp"
#include "options.hpp"

namespace ostiar::status {

struct CheckResult {
    int exit_status = 3;  // Nagios: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
    std::string line;     // e.g. "OK - 3 DCUs up | up=3;;;0;3 ...", and any long text below
};

// Every DCU with notifications on, against the limits.
CheckResult check_dcus(const std::vector<DcuRow>& dcus, const CheckLimits& limits = {});

// The one DCU `id`, whatever its notifications: OK when Up, CRITICAL otherwise, UNKNOWN when the
// list does not hold it.
CheckResult check_one_dcu(const std::vector<DcuRow>& dcus, std::string_view id);

// Whether the service's /metrics says that this host stands by: the standby of a pair serves no
// DCU, so their states are not its to report. A service without the gauge serves.
bool standing_by(std::string_view metrics);

// The standby's answer, whatever the DCUs' states: OK, with how many DCUs it knows.
CheckResult check_standing_by(const std::vector<DcuRow>& dcus);

CheckResult check_unreachable(std::string_view why);

}  // namespace ostiar::status
