#include "access/access_policy.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

namespace ostiar::access {

bool AccessPolicy::is_holiday(std::chrono::year_month_day date) const {
    return std::binary_search(holidays.begin(), holidays.end(), std::chrono::sys_days(date));
}

bool AccessPolicy::group_has_door(std::uint32_t group, std::string_view dcu_id) const {
    assert(group < groups.size());
    if (groups[group].every_door) {
        return true;
    }
    const auto found = door_groups.find(dcu_id);
    return found != door_groups.end() &&
           std::binary_search(found->second.begin(), found->second.end(), group);
}

AccessPolicy master_only_policy(std::span<const std::string> master_cards) {
    AccessPolicy policy;
    policy.master_cards.insert(master_cards.begin(), master_cards.end());
    policy.schedules.push_back(always_schedule());
    return policy;
}

std::variant<LoadedPolicy, PolicyProblem> build_policy(std::span<const std::string> master_cards,
                                                       AccessFile file, std::vector<CardRow> rows,
                                                       std::span<const std::string> known_dcu_ids) {
    auto policy = std::make_shared<AccessPolicy>(master_only_policy(master_cards));
    LoadedPolicy loaded;
    policy->has_access_file = true;
    policy->schedules = std::move(file.schedules);
    assert(!policy->schedules.empty() && policy->schedules.front().always);
    for (const auto& date : file.holidays) {
        policy->holidays.push_back(std::chrono::sys_days(date));
    }
    assert(std::is_sorted(policy->holidays.begin(), policy->holidays.end()));

    const TextSet known(known_dcu_ids.begin(), known_dcu_ids.end());
    TextMap<std::uint32_t> group_index;
    for (GroupSpec& spec : file.groups) {
        const auto index = static_cast<std::uint32_t>(policy->groups.size());
        const bool fresh = group_index.emplace(spec.name, index).second;
        assert(fresh);  // names of one TOML table are unique
        (void)fresh;
        Group group{spec.name, spec.schedule, false, {}, spec.line};
        for (GroupDoor& door : spec.doors) {
            if (door.dcu_id == every_door) {
                group.every_door = true;
                continue;
            }
            if (!known.contains(door.dcu_id)) {
                loaded.warnings.push_back(
                    PolicyProblem{std::string(access_file_name), door.line,
                                  fmt::format("groups.{}: door '{}' is not in dcu_list", spec.name,
                                              door.dcu_id)});
            }
            auto& indices = policy->door_groups[door.dcu_id];
            if (indices.empty() || indices.back() != index) {
                indices.push_back(index);  // groups are added in order: the list stays sorted
            }
            group.doors.push_back(std::move(door.dcu_id));
        }
        if (group.every_door) {
            policy->every_door_groups.push_back(index);
        }
        policy->groups.push_back(std::move(group));
    }

    policy->cards.reserve(rows.size());
    for (CardRow& row : rows) {
        Card card;
        card.line = row.line;
        for (const std::string& name : row.groups) {
            const auto found = group_index.find(name);
            if (found == group_index.end()) {
                return PolicyProblem{std::string(cards_file_name), row.line,
                                     fmt::format("unknown group '{}'", name)};
            }
            if (std::find(card.groups.begin(), card.groups.end(), found->second) ==
                card.groups.end()) {
                card.groups.push_back(found->second);
            }
        }
        card.holder = std::move(row.holder);
        card.valid_from = row.valid_from;
        card.valid_until = row.valid_until;
        card.state = row.state;
        const auto [entry, fresh] = policy->cards.try_emplace(row.uid, std::move(card));
        if (!fresh) {
            return PolicyProblem{
                std::string(cards_file_name), row.line,
                fmt::format("card '{}' is already on line {}", row.uid, entry->second.line)};
        }
        entry->second.uid = std::move(row.uid);
    }
    loaded.policy = std::move(policy);
    return loaded;
}

}  // namespace ostiar::access
