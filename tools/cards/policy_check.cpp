/*
 * Loads the site in a working directory and turns what it finds into report entries. A load
 * failure is an error that ends the check; otherwise the counts go out as info, and a policy with
 * an access file goes on to the loader's own warnings, which strict raises to errors. Last come
 * checks on the loaded policy for schedules that never open, groups without cards and expired
 * cards; these stay warnings even when strict. Nothing is returned, so the caller learns the
 * outcome from the report.
 */
#include "policy_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/date_text.hpp"
#include "site.hpp"

namespace ostiar::cards {

namespace {

// Zero takes the plural too: "0 cards", "1 card", "2 cards".
const char* plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

void warn_of_policy(const access::AccessPolicy& policy, const access::LocalTime& today,
                    check::Report& report) {
    for (const access::Schedule& schedule : policy.schedules) {
        if (!access::is_ever_open(schedule)) {
            report.warning(fmt::format("{}:{}: schedule '{}' is never open",
                                       access::access_file_name, schedule.line, schedule.name));
        }
    }
    // Runs parallel to policy.groups, because a card stores its groups as indices into that
    // vector. With three groups, two cards in group 0 and one in group 2 give 2, 0, 1, and group 1
    // is reported.
    std::vector<std::size_t> holders(policy.groups.size(), 0);
    std::vector<const access::Card*> ended;
    for (const auto& [uid, card] : policy.cards) {
        for (const std::uint32_t group : card.groups) {
            ++holders[group];
        }
        // The end date itself still counts as valid: a card valid until 31 May is reported from 1
        // June on.
        if (card.valid_until && *card.valid_until < today.date) {
            ended.push_back(&card);
        }
    }
    for (std::size_t i = 0; i < policy.groups.size(); ++i) {
        if (holders[i] == 0) {
            report.warning(fmt::format("{}:{}: group '{}' has no cards", access::access_file_name,
                                       policy.groups[i].line, policy.groups[i].name));
        }
    }
    // The map's order is not the file's, so the cards are sorted by line to let an operator work
    // down the file.
    std::sort(ended.begin(), ended.end(),
              [](const access::Card* a, const access::Card* b) { return a->line < b->line; });
    for (const access::Card* card : ended) {
        report.warning(fmt::format("{}:{}: card '{}' ({}) has expired: it was valid until {}",
                                   access::cards_file_name, card->line, card->uid, card->holder,
                                   access::format_date(*card->valid_until)));
    }
}

}  // namespace

void check_policy(const std::filesystem::path& directory, bool strict,
                  const access::LocalTime& today, check::Report& report) {
    const auto loaded = load_site(directory);
    if (const auto* error = std::get_if<std::string>(&loaded)) {
        report.error(fmt::format("ostiar would refuse to start or to reload: {}", *error));
        return;
    }
    const Site& site = std::get<Site>(loaded);
    const access::AccessPolicy& policy = *site.loaded.policy;
    report.info(fmt::format("{}: {} master card{} (the granted list)", "ostiar_conf.toml",
                            policy.master_cards.size(), plural(policy.master_cards.size())));
    if (!policy.has_access_file) {
        report.info(
            fmt::format("no {}: the master cards alone open the doors", access::access_file_name));
        std::error_code error;
        // The error_code overload does not throw; if the lookup fails it yields false and the
        // warning is left out.
        if (std::filesystem::exists(directory / access::cards_file_name, error)) {
            report.warning(fmt::format("{} is not read without {}", access::cards_file_name,
                                       access::access_file_name));
        }
        return;
    }
    // 'always' is built in and not counted.
    const std::size_t schedules = policy.schedules.size() - 1;
    report.info(fmt::format("{}: {} schedule{}, {} holiday{}, {} group{}", access::access_file_name,
                            schedules, plural(schedules), policy.holidays.size(),
                            plural(policy.holidays.size()), policy.groups.size(),
                            plural(policy.groups.size())));
    report.info(fmt::format("{}: {} card{}", access::cards_file_name, policy.cards.size(),
                            plural(policy.cards.size())));
    for (const access::PolicyProblem& warning : site.loaded.warnings) {
        report.warning_or_error(strict, describe(warning));
    }
    warn_of_policy(policy, today, report);
}

}  // namespace ostiar::cards
