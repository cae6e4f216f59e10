/*
 * Runs a reload in two phases. load_files first reads everything into a LoadedFiles kept apart
 * from the running state; only when it returns no diagnostic does reload_configuration build the
 * new registry, swap it in and pass the TLS context and settings to the callbacks. Both outcomes
 * are noted in the ledger and reported through `recorded` and `ready`. Comparisons with the old
 * configuration must come before `running` is overwritten near the end.
 */
#include "app/reload.hpp"

#include <cassert>
#include <ctime>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/restart_only_keys.hpp"
#include "core/startup_error.hpp"
#include "dcu/registry.hpp"

namespace ostiar::app {

namespace {

// What one reload has read. A failed load can leave it partly filled, so it is used only after
// load_files returns an empty text.
struct LoadedFiles {
    core::SystemConfig config;
    core::SslContextPtr tls;
    std::vector<std::string> tls_warnings;
    access::LoadedPolicy policy;
};

// Reads everything as start-up does. Returns the diagnostic start-up would print, or nothing.
std::string load_files(const ReloadSteps& steps, LoadedFiles& files) {
    try {
        files.config = steps.load_config();
        (void)files.config.get_server_ip();  // start-up refuses a bad address too
        files.tls = steps.build_tls(&files.tls_warnings);
    } catch (const core::StartupError& error) {
        return fmt::format("Error: {}", error.what());
    } catch (const std::exception& error) {
        // ConfigError and FatalError: start-up prints what() alone.
        return error.what();
    }
    if (!steps.load_policy) {
        files.policy.policy = dcu::master_only_snapshot(files.config.global.cards.granted);
        return {};
    }
    auto policy = steps.load_policy(files.config);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&policy)) {
        return access::describe(*problem);
    }
    files.policy = std::move(std::get<access::LoadedPolicy>(policy));
    assert(files.policy.policy != nullptr);
    return {};
}

// Gives no value, rather than zero counts, without an access file, so that the summary line leaves
// the policy part out.
std::optional<PolicyCounts> policy_counts(const access::AccessPolicy& policy) {
    if (!policy.has_access_file) {
        return std::nullopt;
    }
    return PolicyCounts{policy.cards.size(), policy.groups.size()};
}

// A set, so that a card listed twice counts once and repeating a line does not show up as a card
// added.
std::unordered_set<std::string> card_set(const core::SystemConfig& config) {
    return {config.global.cards.granted.begin(), config.global.cards.granted.end()};
}

// One direction of a set difference: `from` {A, B} and `in` {B, C} give 1, for A. Swapping the
// arguments turns removed cards into added ones.
std::size_t count_missing(const std::unordered_set<std::string>& from,
                          const std::unordered_set<std::string>& in) {
    std::size_t missing = 0;
    for (const std::string& card : from) {
        missing += in.contains(card) ? 0 : 1;
    }
    return missing;
}

}  // namespace

std::vector<std::string> keep_restart_only_settings(const core::SystemConfig& running,
                                                    core::SystemConfig& fresh) {
    std::vector<std::string> warnings;
    // This call both finds the differences and puts the running values back into `fresh`; the loop
    // only words what it returns.
    for (const core::KeptKey& kept : core::keep_restart_only_keys(running, fresh)) {
        warnings.push_back(
            fmt::format("{} needs a restart to change: still {}, the configuration now says {}",
                        kept.path, kept.running, kept.fresh));
    }
    return warnings;
}

std::string reload_summary_line(const ReloadSummary& s) {
    // The sign and the size of the revocation change are separate arguments: a change of -2 picks
    // the minus sign and prints 2, and 0 prints as +0.
    std::string line = fmt::format(
        "Configuration reloaded: {} DCUs ({} added, {} removed, {} changed), {} granted cards "
        "(+{} \u2212{}), revocation list {} entries ({}{})",
        s.dcus, s.dcu_changes.added, s.dcu_changes.removed, s.dcu_changes.changed, s.cards,
        s.cards_added, s.cards_removed, s.revoked, s.revoked_change < 0 ? "\u2212" : "+",
        s.revoked_change < 0 ? -s.revoked_change : s.revoked_change);
    if (s.access_policy) {
        fmt::format_to(std::back_inserter(line), ", access policy {} cards in {} groups",
                       s.access_policy->cards, s.access_policy->groups);
    }
    return line;
}

std::string local_time_text(core::UtcTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    // std::tm counts years from 1900 and months from 0, so 126 and 2 print as 2026-03.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

ReloadResult reload_configuration(RunningConfiguration& running, dcu::SharedRegistry& shared,
                                  const ReloadSteps& steps, ReloadLedger& ledger) {
    if (steps.reloading) {
        steps.reloading();
    }
    // Read once, so that the ledger and `running.loaded` carry the same time for this reload.
    const core::UtcTime now = steps.clock->utc();
    LoadedFiles files;
    const std::string failure = load_files(steps, files);
    // An empty text means success. Nothing in force has been touched yet, so this branch has
    // nothing to undo, and `recorded` is given the old configuration because that one stays in
    // use.
    if (!failure.empty()) {
        spdlog::error("{}", failure);
        spdlog::error("Reload failed; still running with the configuration loaded at {}",
                      local_time_text(running.loaded));
        ledger.note(ReloadResult::failed, now);
        if (steps.recorded) {
            steps.recorded(ReloadResult::failed, running.config, failure);
        }
        if (steps.ready) {
            steps.ready();
        }
        return ReloadResult::failed;
    }
    assert(files.tls != nullptr);

    // Built aside; the mutex is taken only for the swap.
    const std::unordered_set<std::string> old_cards = card_set(running.config);
    const std::unordered_set<std::string> new_cards = card_set(files.config);
    // The policy is copied in, not moved, because policy_counts reads it again below.
    dcu::RegistryReplacement replacement{dcu::get_dcu_config(files.config, *steps.clock),
                                         files.policy.policy,
                                         dcu::configuration_order(files.config)};
    ReloadSummary summary;
    // Has to be read before the replacement is moved into the swap.
    summary.dcus = replacement.registry.size();
    summary.cards = new_cards.size();
    summary.cards_added = count_missing(new_cards, old_cards);
    summary.cards_removed = count_missing(old_cards, new_cards);
    summary.access_policy = policy_counts(*files.policy.policy);
    // Needs the new context, so it must run before that is moved into replace_tls.
    summary.revoked = steps.count_revoked ? steps.count_revoked(files.tls) : 0;
    // Both counts become signed before the subtraction: going from 5 entries to 3 gives -2, where
    // std::size_t would wrap to a huge number.
    summary.revoked_change =
        static_cast<std::ptrdiff_t>(summary.revoked) - static_cast<std::ptrdiff_t>(running.revoked);
    // Must precede the callbacks and the assignment to `running`, so that they get the
    // restart-only values still in force. The next reload then compares with those values too, and
    // warns again as long as the file differs.
    const std::vector<std::string> restart_warnings =
        keep_restart_only_settings(running.config, files.config);

    // The new registry takes effect here. The change counts come out of the swap itself, which is
    // why the summary can be logged only afterwards.
    summary.dcu_changes = dcu::apply_registry_replacement(shared, std::move(replacement));
    if (steps.replace_tls) {
        steps.replace_tls(std::move(files.tls));
    }
    if (steps.apply_notifier) {
        steps.apply_notifier(files.config);
    }
    if (steps.log_refused_handshakes) {
        steps.log_refused_handshakes(files.config.server.log_refused_handshakes);
    }
    for (const std::string& warning : files.tls_warnings) {
        spdlog::warn("{}", warning);
    }
    for (const access::PolicyProblem& warning : files.policy.warnings) {
        spdlog::warn("{}", access::describe(warning));
    }
    spdlog::info("{}", reload_summary_line(summary));
    for (const std::string& warning : restart_warnings) {
        spdlog::warn("{}", warning);
    }

    // The configuration is moved only after its last reader above; from here on it is reached
    // through `running.config`. The stored revocation count is the base for the next reload's
    // change.
    running = {std::move(files.config), summary.revoked, now};
    ledger.note(ReloadResult::applied, now);
    if (steps.recorded) {
        std::string reason = reload_summary_line(summary);
        for (const std::string& warning : restart_warnings) {
            fmt::format_to(std::back_inserter(reason), "; {}", warning);
        }
        steps.recorded(ReloadResult::applied, running.config, reason);
    }
    if (steps.ready) {
        steps.ready();
    }
    return ReloadResult::applied;
}

}  // namespace ostiar::app
