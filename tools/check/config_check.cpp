/*
 * Loads the configuration and reports either the loader's diagnostic or a listing of the main
 * settings, with warnings for values that load but leave doors shut or mails unsent. check_config
 * returns nothing as soon as loading fails; otherwise it goes through the DCUs, the cards, the
 * notification settings and the example values, and hands the configuration back to its caller.
 * The helpers only read the configuration and write to the same Report, so the order of the calls
 * is the order of the output.
 */
#include "config_check.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dcu/registry.hpp"
#include "example_values.hpp"

namespace ostiar::check {

namespace {

// The listing comes from the registry, which has one entry per id, and the duplicates from the raw
// list. With door-1, door-1 and door-2 in dcu_list it shows 2 DCUs and then warns that door-1 is
// named 2 times.
void print_dcus(const core::SystemConfig& config, Report& report) {
    // The registry resolves the door timeouts exactly as the running service does.
    const dcu::DcuRegistry registry = dcu::get_dcu_config(config);
    // Pointers into `registry`, which must stay alive and unchanged while they are used.
    std::vector<const dcu::DcuInfo*> entries;
    for (const auto& [id, info] : registry) {
        entries.push_back(&info);
    }
    // Sorting by id keeps the output the same whatever order the registry iterates in.
    std::sort(entries.begin(), entries.end(), [](const dcu::DcuInfo* a, const dcu::DcuInfo* b) {
        return a->dcu_config.id_string < b->dcu_config.id_string;
    });
    report.info(fmt::format("  DCUs: {}", entries.size()));
    for (const dcu::DcuInfo* info : entries) {
        // A DCU left without a door timeout after resolving is shown with 0.
        report.info(fmt::format("    '{}': door timeout {} s", info->dcu_config.id_string,
                                info->dcu_config.door_timeout.value_or(0)));
    }
    if (entries.empty()) {
        report.warning("dcu_list is empty: every DCU request will be refused with 401");
    }

    std::map<std::string, int> listed;
    for (const core::DcuConfig& dcu : config.dcu_list) {
        ++listed[dcu.id_string];
    }
    for (const auto& [id, count] : listed) {
        if (count > 1) {
            report.warning(fmt::format(
                "dcu_list names '{}' {} times; only the last of these entries counts", id, count));
        }
    }
}

// A setting of 0 prints no line, so a missing line means that grouping, flap detection or the
// start-up summary is not set.
void print_notification_rules(const core::SystemConfig& config, Report& report) {
    const auto& notification = config.global.notification;
    if (notification.group_seconds > 0) {
        report.info(fmt::format("  mails grouped over {} s", notification.group_seconds));
    }
    if (notification.flap_changes > 0) {
        report.info(fmt::format("  flapping: {} changes in {} min", notification.flap_changes,
                                notification.flap_minutes));
    }
    if (notification.startup_seconds > 0) {
        report.info(fmt::format("  start-up summary after {} s", notification.startup_seconds));
    }
    const auto heartbeat_timeout = config.global.dcu.heartbeat_timeout;
    // Grouping over 120 s with a heartbeat timeout of 90 s gets the warning; 90 s with 90 s does
    // not.
    if (notification.group_seconds > heartbeat_timeout) {
        report.warning(fmt::format(
            "global.notification.group_seconds ({} s) is longer than the heartbeat timeout ({} s): "
            "a DOWN mail waits longer than it took to notice the DCU",
            notification.group_seconds, heartbeat_timeout));
    }
    const auto silent = std::count_if(config.dcu_list.begin(), config.dcu_list.end(),
                                      [](const core::DcuConfig& dcu) { return !dcu.notify; });
    if (silent > 0) {
        report.info(fmt::format("  DCUs with notifications off: {}", silent));
    }
}

// Without recipients the sender and the rules are still printed, so the rest of the settings can
// be checked in the same run.
void print_notification(const core::SystemConfig& config, Report& report) {
    const auto& notification = config.global.notification;
    if (notification.email.empty()) {
        report.info("  mail recipients: none");
        report.warning(
            "global.notification.email is empty: `mail` is run without recipients and the "
            "notifications are lost");
    } else {
        report.info(fmt::format("  mail recipients: {}", fmt::join(notification.email, ", ")));
    }
    report.info(fmt::format("  mail sender: {}", notification.sender));
    print_notification_rules(config, report);
}

}  // namespace

std::optional<core::SystemConfig> check_config(Report& report) {
    core::SystemConfig config;
    try {
        config = core::load_config_from_file();
    } catch (const core::ConfigError& error) {
        // There is no configuration to list after this, so the loader's own text is all that is
        // reported.
        report.service_failure(101, error.what());
        return std::nullopt;
    }
    report.info(fmt::format("configuration: {} is valid", core::config_file_name));
    report.info(fmt::format("  heartbeat timeout: {} s", config.global.dcu.heartbeat_timeout));
    // The level is used as an index, so the names must stay in the order of the enumeration's
    // values.
    report.info(fmt::format("  log threshold: {} (log.level)",
                            core::log_level_names[static_cast<std::size_t>(config.log.level)]));
    // Every configuration carries server.log_level (it is required), so this is said, not warned.
    report.info("  server.log_level has no effect: log.level sets the log threshold");
    print_dcus(config, report);
    // The set drops repeated numbers: three entries of which two are equal count as 2 cards.
    const std::set<std::string> granted(config.global.cards.granted.begin(),
                                        config.global.cards.granted.end());
    report.info(fmt::format("  granted cards: {}", granted.size()));
    if (granted.empty()) {
        report.warning(
            "no card is granted (global.cards.granted is absent or empty): every card is "
            "refused; list the card numbers as `granted = [...]` under [global.cards]");
    }
    print_notification(config, report);
    check_example_values(config, report);
    return config;
}

}  // namespace ostiar::check
