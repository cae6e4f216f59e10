/*
 * Answers three questions from a loaded site and prints the result: why a card is granted or
 * denied at a DCU, which doors a card's groups give it, and which cards open a DCU at a given
 * time. Questions about a time go through access::decide, while the list of doors is read straight
 * from the policy's groups and schedules. The return value is 1 when the DCU or card asked about
 * is unknown, with the reason on stderr, and 0 once an answer is printed.
 */
#include "queries.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "access/date_text.hpp"
#include "access/decision.hpp"
#include "at_time.hpp"

namespace ostiar::cards {

namespace {

// The service answers a DCU outside dcu_list with no decision at all.
bool require_dcu(const Site& site, const std::string& dcu) {
    if (find_dcu(site.config, dcu) != nullptr) {
        return true;
    }
    fmt::print(stderr,
               "ostiar-cards: DCU '{}' is not in dcu_list: ostiar answers it with no decision\n",
               dcu);
    return false;
}

// Each bound is optional and adds its own part, so a card with only an end date reads "valid
// until" and that date.
std::string validity(const access::Card& card) {
    if (!card.valid_from && !card.valid_until) {
        return "valid without end";
    }
    std::string text = "valid";
    if (card.valid_from) {
        text += " from " + access::format_date(*card.valid_from);
    }
    if (card.valid_until) {
        text += " until " + access::format_date(*card.valid_until);
    }
    return text;
}

}  // namespace

int explain(const Site& site, const std::string& card, const std::string& dcu,
            const access::LocalTime& time) {
    if (!require_dcu(site, dcu)) {
        return 1;
    }
    const access::Decision decision = access::decide(*site.loaded.policy, card, dcu, time);
    fmt::print("{}: {}\n", decision.granted ? "granted" : "denied", access::reason_text(decision));
    if (!decision.holder.empty()) {
        fmt::print("holder: {}\n", decision.holder);
    }
    fmt::print("at: {} {}\n", dcu, describe_time(time));
    if (decision.granted) {
        // The pointer cannot be null here, since require_dcu has already found this id in the same
        // configuration.
        fmt::print("door open: {} s\n", find_dcu(site.config, dcu)->door_timeout);
    }
    // A denial is an answer too, so it also returns 0; scripts must read the first word printed.
    return 0;
}

int doors(const Site& site, const std::string& uid) {
    const access::AccessPolicy& policy = *site.loaded.policy;
    // Tested before the card list, so a uid in both is reported as a master card and its groups
    // and dates are not shown.
    if (policy.master_cards.contains(uid)) {
        fmt::print("{}: master card: every DCU, at every time\n", uid);
        return 0;
    }
    const auto found = policy.cards.find(uid);
    if (found == policy.cards.end()) {
        fmt::print(stderr, "ostiar-cards: card '{}' is neither a master card nor in {}\n", uid,
                   access::cards_file_name);
        return 1;
    }
    const access::Card& card = found->second;
    const bool blocked = card.state == access::CardState::blocked;
    fmt::print("{} ({}): {}, {}\n", uid, card.holder, blocked ? "blocked" : "active",
               validity(card));
    // A blocked card ends here with status 0 and no doors listed.
    if (blocked) {
        return 0;
    }
    // Prints one line per DCU and group, so a door reached through two groups appears twice, each
    // time with that group's schedule. The card's dates do not filter the list; they appear only
    // in the line above.
    for (const SiteDcu& dcu : site.config.dcus) {
        for (const std::uint32_t index : card.groups) {
            if (!policy.group_has_door(index, dcu.id)) {
                continue;
            }
            const access::Group& group = policy.groups[index];
            const access::Schedule& schedule = policy.schedules[group.schedule];
            fmt::print("{}\t{}\t{}{}\n", dcu.id, group.name, schedule.name,
                       schedule.always ? ""
                                       : fmt::format(" ({}; closed on holidays)",
                                                     access::describe_schedule(schedule)));
        }
    }
    return 0;
}

int cards_of_door(const Site& site, const std::string& dcu, const access::LocalTime& time) {
    if (!require_dcu(site, dcu)) {
        return 1;
    }
    const access::AccessPolicy& policy = *site.loaded.policy;
    std::vector<std::string> masters(policy.master_cards.begin(), policy.master_cards.end());
    std::sort(masters.begin(), masters.end());
    for (const std::string& uid : masters) {
        fmt::print("{}\t\tmaster card\n", uid);
    }
    std::vector<const access::Card*> granted;
    for (const auto& [uid, card] : policy.cards) {
        // Master cards are already printed, and skipping them here keeps them from being listed
        // and counted twice.
        if (!policy.master_cards.contains(uid) && access::decide(policy, uid, dcu, time).granted) {
            granted.push_back(&card);
        }
    }
    // In the file's order, as the operator reads it.
    std::sort(granted.begin(), granted.end(),
              [](const access::Card* a, const access::Card* b) { return a->line < b->line; });
    for (const access::Card* card : granted) {
        // Only the granted flag was kept from the first pass; the same arguments are decided again
        // to get the reason.
        const access::Decision decision = access::decide(policy, card->uid, dcu, time);
        fmt::print("{}\t{}\t{}\n", card->uid, card->holder, access::reason_text(decision));
    }
    // The cards go to stdout and the count to stderr, so piped output holds cards alone. Flushing
    // first keeps the count below the cards on a terminal.
    std::fflush(stdout);
    fmt::print(stderr, "ostiar-cards: {} card{} open {} at {}\n", masters.size() + granted.size(),
               masters.size() + granted.size() == 1 ? "" : "s", dcu, describe_time(time));
    return 0;
}

}  // namespace ostiar::cards
