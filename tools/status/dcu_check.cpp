#include "dcu_check.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "metric_sample.hpp"

namespace ostiar::status {

namespace {

// A summary line names this many DCUs of a kind, then "and N more": 300 ids on one line help
// no one, and monitoring systems cut long lines.
constexpr std::size_t named_in_summary = 5;

// An id in the check's output: on one line, and without the '|' that starts performance data.
std::string shown_id(std::string_view id) {
    std::string shown = printable(id);
    std::replace(shown.begin(), shown.end(), '|', '?');
    return shown;
}

std::string named(const std::vector<const DcuRow*>& rows) {
    std::string joined;
    const std::size_t shown = std::min(rows.size(), named_in_summary);
    for (std::size_t i = 0; i < shown; ++i) {
        joined += i == 0 ? "" : ", ";
        joined += shown_id(rows[i]->id);
    }
    if (rows.size() > shown) {
        joined += fmt::format(" and {} more", rows.size() - shown);
    }
    return joined;
}

std::string count_of(std::size_t count) {
    return fmt::format("{} DCU{}", count, count == 1 ? "" : "s");
}

// "door-7 Down, last heartbeat 5 min ago"
std::string describe_dcu(const DcuRow& row) {
    return fmt::format("{} {}, last heartbeat {}", shown_id(row.id), printable(row.state),
                       describe_age(row.seconds_since_heartbeat));
}

std::string_view verdict_word(int exit_status) {
    assert(exit_status >= 0 && exit_status <= 3);
    static constexpr std::string_view words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    return words[exit_status];
}

// Performance data: 'label'=value;warn;crit;min;max. A threshold there is a plugin range, "N"
// meaning "alert above N", so a limit reached at N DCUs is written N - 1.
std::string performance_data(std::size_t up, std::size_t down, std::size_t not_seen,
                             const CheckLimits& limits) {
    assert(limits.warning >= 1 && limits.critical >= 1);
    const std::size_t total = up + down + not_seen;
    return fmt::format("up={};;;0;{} down={};;{};0;{} notseen={};;;0;{} notup={};{};;0;{}", up,
                       total, down, limits.critical - 1, total, not_seen, total, down + not_seen,
                       limits.warning - 1, total);
}

}  // namespace

CheckResult check_dcus(const std::vector<DcuRow>& dcus, const CheckLimits& limits) {
    std::vector<const DcuRow*> down;
    std::vector<const DcuRow*> not_seen;
    std::vector<const DcuRow*> maintenance;
    std::size_t up = 0;
    for (const DcuRow& row : dcus) {
        if (!row.notify) {
            continue;  // a dismantled door must not hold the check at CRITICAL for good
        }
        if (row.maintenance_until) {
            maintenance.push_back(&row);  // someone is at the door: told apart, no alarm
            continue;
        }
        if (row.state == "Up") {
            ++up;
        } else if (row.state == "Down") {
            down.push_back(&row);
        } else {
            not_seen.push_back(&row);
        }
    }
    const std::size_t total = up + down.size() + not_seen.size();
    int exit_status = 0;
    if (down.size() >= limits.critical) {
        exit_status = 2;
    } else if (down.size() + not_seen.size() >= limits.warning) {
        exit_status = 1;
    }
    std::string summary;
    if (!down.empty()) {
        summary = fmt::format("{} of {} down: {}", down.size(), count_of(total), named(down));
        if (!not_seen.empty()) {
            summary += fmt::format("; {} not seen: {}", not_seen.size(), named(not_seen));
        }
    } else if (!not_seen.empty()) {
        summary =
            fmt::format("{} of {} not seen: {}", not_seen.size(), count_of(total), named(not_seen));
    } else {
        summary = fmt::format("{} up", count_of(total));
    }
    if (!maintenance.empty()) {
        summary += fmt::format("; {} in maintenance: {}", maintenance.size(), named(maintenance));
    }
    std::string text = fmt::format("{} - {} | {}", verdict_word(exit_status), summary,
                                   performance_data(up, down.size(), not_seen.size(), limits));
    if (!maintenance.empty()) {
        text += fmt::format(" maintenance={};;;0;", maintenance.size());
    }
    // The long list only when the summary had to leave names out.
    if (down.size() > named_in_summary || not_seen.size() > named_in_summary) {
        for (const auto* kind : {&down, &not_seen}) {
            for (const DcuRow* row : *kind) {
                text += '\n';
                text += describe_dcu(*row);
            }
        }
    }
    return {exit_status, std::move(text)};
}

CheckResult check_one_dcu(const std::vector<DcuRow>& dcus, std::string_view id) {
    const auto row =
        std::find_if(dcus.begin(), dcus.end(), [&](const DcuRow& dcu) { return dcu.id == id; });
    if (row == dcus.end()) {
        return {3, fmt::format("UNKNOWN - DCU {} is not configured", shown_id(id))};
    }
    const bool up = row->state == "Up";
    const int exit_status = up ? 0 : 2;
    std::string text = fmt::format("{} - {} | up={};;;0;1", verdict_word(exit_status),
                                   describe_dcu(*row), up ? 1 : 0);
    if (row->seconds_since_heartbeat) {
        text += fmt::format(" heartbeat_age={}s;;;0;", *row->seconds_since_heartbeat);
    }
    return {exit_status, std::move(text)};
}

bool standing_by(std::string_view metrics) {
    return sample_value(metrics, "ostiar_serving") == 0.0;
}

CheckResult check_standing_by(const std::vector<DcuRow>& dcus) {
    return {0, fmt::format("OK - standing by: {} known | known={};;;0;", count_of(dcus.size()),
                           dcus.size())};
}

CheckResult check_unreachable(std::string_view why) {
    return {3, fmt::format("UNKNOWN - {}", why)};
}

}  // namespace ostiar::status
