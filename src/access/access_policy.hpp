// The whole access policy in force: read-only once built, shared by the workers as a snapshot
// that a reload replaces whole, so a decision sees either the old policy or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "access/access_file.hpp"
#include "access/card.hpp"
#include "access/cards_file.hpp"
#include "access/policy_problem.hpp"
#include "access/schedule.hpp"

namespace ostiar::access {

// Hashes std::string and std::string_view alike: a lookup by a request's UID copies nothing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct Group {
    std::string name;
    std::uint32_t schedule = 0;      // index into AccessPolicy::schedules
    bool every_door = false;         // its doors hold '*'
    std::vector<std::string> doors;  // as listed, '*' left out
    int line = 0;
};

struct AccessPolicy {
    // The granted list of ostiar_conf.toml: every door, every time.
    TextSet master_cards;
    // Without access.toml the master cards are the whole policy.
    bool has_access_file = false;
    std::vector<Schedule> schedules;              // [0] is 'always'
    std::vector<std::chrono::sys_days> holidays;  // sorted
    std::vector<Group> groups;
    TextMap<Card> cards;
    // The groups that name a door (sorted indices); the groups of '*' are in every_door_groups.
    TextMap<std::vector<std::uint32_t>> door_groups;
    std::vector<std::uint32_t> every_door_groups;

    bool is_holiday(std::chrono::year_month_day date) const;
    // Whether group `group` lists the door (by its id or by '*').
    bool group_has_door(std::uint32_t group, std::string_view dcu_id) const;
};

using PolicySnapshot = std::shared_ptr<const AccessPolicy>;

struct LoadedPolicy {
    PolicySnapshot policy;
    // Not faults: a door that is not a configured DCU (yet) is kept and matches nothing until
    // dcu_list names it.
    std::vector<PolicyProblem> warnings;
};

// The policy of the master list alone, as without access.toml.
AccessPolicy master_only_policy(std::span<const std::string> master_cards);

// Joins the files: every group of a card must be defined and every card comes once. A door id
// not in `known_dcu_ids` is a warning.
std::variant<LoadedPolicy, PolicyProblem> build_policy(std::span<const std::string> master_cards,
                                                       AccessFile file, std::vector<CardRow> rows,
                                                       std::span<const std::string> known_dcu_ids);

}  // namespace ostiar::access
