/*
 * Picks the certificate and revocation list dates out of the metrics text that fall within a
 * horizon, and works them into a finished check result. find_expiring turns each time stamp into
 * seconds left and sorts by it; add_expiry depends on that order, because it looks only at the
 * first finding to learn whether something has already run out. The status word at the front is
 * rewritten to match the new status, while performance data and long text keep their place at the
 * end.
 */
#include "expiry_check.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "metric_sample.hpp"

namespace ostiar::status {

namespace {

struct UnlabelledSeries {
    std::string_view name;
    std::string_view what;
    bool update = false;  // a date something is due, rather than the end of a certificate
};

constexpr UnlabelledSeries tls_series[] = {
    {"ostiar_server_certificate_expiry_timestamp_seconds", "server certificate"},
    {"ostiar_ca_certificate_expiry_timestamp_seconds", "CA certificate"},
    {"ostiar_crl_next_update_timestamp_seconds", "revocation list's next update", true},
};

constexpr std::string_view dcu_series = "ostiar_dcu_certificate_expiry_timestamp_seconds";

// "3 d", "5 h", "12 min", "40 s".
std::string span_text(double seconds) {
    // Past dates come in negative, and describe_age would show a negative number as plain seconds;
    // the sign is left to describe. So -200000 becomes 200000 and gives "2 d".
    const auto whole = static_cast<std::int64_t>(std::floor(std::abs(seconds)));
    const std::string age = describe_age(whole);
    return age.substr(0, age.size() - 4);  // without " ago"
}

std::string describe(const ExpiryFinding& finding) {
    if (finding.seconds_left < 0) {
        return fmt::format("{} {} {} ago", finding.what, finding.update ? "passed" : "expired",
                           span_text(finding.seconds_left));
    }
    return fmt::format("{} {} in {}", finding.what, finding.update ? "comes" : "expires",
                       span_text(finding.seconds_left));
}

// "OK - 3 DCUs up" -> "3 DCUs up".
std::string_view without_status(std::string_view line) {
    const std::size_t dash = line.find(" - ");
    return dash == std::string_view::npos ? line : line.substr(dash + 3);
}

constexpr std::string_view status_words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

}  // namespace

std::vector<ExpiryFinding> find_expiring(std::string_view metrics, double now_epoch_seconds,
                                         int days) {
    assert(days >= 0);
    const double horizon = days * 86400;
    std::vector<ExpiryFinding> findings;
    auto consider = [&](std::string what, bool update, double stamp) {
        const double left = stamp - now_epoch_seconds;
        // A past date has a negative rest and so is always below the horizon, even with 0 days,
        // where only past dates are found.
        if (left < horizon) {
            findings.push_back({std::move(what), update, left});
        }
    };
    for (const UnlabelledSeries& series : tls_series) {
        if (const auto stamp = sample_value(metrics, series.name)) {
            consider(std::string(series.what), series.update, *stamp);
        }
    }
    for (auto& [id, stamp] : samples_by_id(metrics, dcu_series)) {
        consider(fmt::format("certificate of {}", printable(id)), false, stamp);
    }
    // Stable, so equal dates stay in the order they were considered: the service's own files
    // first, then the DCUs.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const ExpiryFinding& a, const ExpiryFinding& b) {
                         return a.seconds_left < b.seconds_left;
                     });
    return findings;
}

CheckResult add_expiry(CheckResult dcus, const std::vector<ExpiryFinding>& findings, int days) {
    assert(dcus.exit_status >= 0 && dcus.exit_status <= 3);
    // The findings extend the summary, which ends where the performance data or the long text
    // after it begin.
    const std::size_t line_end = std::min(dcus.line.find('\n'), dcus.line.size());
    // find returns npos, the largest value, when nothing matches, so min falls back to the end of
    // the line. A " | " in the long text lies beyond line_end and is ignored.
    const std::size_t summary_end = std::min(dcus.line.find(" | "), line_end);
    std::string summary = dcus.line.substr(0, summary_end);
    const std::string rest = dcus.line.substr(summary_end);
    if (findings.empty()) {
        return {dcus.exit_status,
                fmt::format("{}; nothing expires within {} d{}", summary, days, rest)};
    }
    const bool expired = findings.front().seconds_left < 0;  // soonest first
    // The numbers rank the results, so UNKNOWN (3) stays even when something has expired. "OK - 3
    // DCUs up" with an expired certificate goes from 0 to 2 and starts "CRITICAL - 3 DCUs up; ".
    const int status = std::max(dcus.exit_status, expired ? 2 : 1);
    std::string line = fmt::format("{} - {}", status_words[status], without_status(summary));
    for (std::size_t i = 0; i < findings.size(); ++i) {
        line += i == 0 ? "; " : ", ";
        line += describe(findings[i]);
    }
    return {status, line + rest};
}

}  // namespace ostiar::status
