#include "access/decision.hpp"

#include <cassert>

#include <fmt/format.h>

namespace ostiar::access {

static_assert(reason_texts.size() == static_cast<std::size_t>(Reason::holiday) + 1);

std::string reason_text(const Decision& decision) {
    const std::string_view text = reason_texts[static_cast<std::size_t>(decision.reason)];
    if (decision.name.empty()) {
        return std::string(text);
    }
    return fmt::format("{} {}", text, decision.name);
}

Decision decide(const AccessPolicy& policy, std::string_view card_uid, std::string_view dcu_id,
                const LocalTime& time) {
    if (policy.master_cards.contains(card_uid)) {
        return Decision{true, Reason::master_card, {}, {}};
    }
    const auto found = policy.cards.find(card_uid);
    if (found == policy.cards.end()) {
        return Decision{false, Reason::unknown_card, {}, {}};
    }
    const Card& card = found->second;
    const std::string_view holder = card.holder;
    if (card.state == CardState::blocked) {
        return Decision{false, Reason::blocked, {}, holder};
    }
    if (card.valid_from && time.date < *card.valid_from) {
        return Decision{false, Reason::not_yet_valid, {}, holder};
    }
    if (card.valid_until && time.date > *card.valid_until) {
        return Decision{false, Reason::expired, {}, holder};
    }
    const bool holiday = policy.is_holiday(time.date);
    const Group* first_at_door = nullptr;
    bool closed_by_holiday = false;
    for (const std::uint32_t index : card.groups) {
        if (!policy.group_has_door(index, dcu_id)) {
            continue;
        }
        const Group& group = policy.groups[index];
        assert(group.schedule < policy.schedules.size());
        const Schedule& schedule = policy.schedules[group.schedule];
        const bool open = is_open(schedule, time);
        if (open && (schedule.always || !holiday)) {
            return Decision{true, Reason::group, group.name, holder};
        }
        if (first_at_door == nullptr) {
            first_at_door = &group;
        }
        closed_by_holiday = closed_by_holiday || open;
    }
    if (first_at_door == nullptr) {
        return Decision{false, Reason::no_group_for_door, {}, holder};
    }
    if (closed_by_holiday) {
        return Decision{false, Reason::holiday, {}, holder};
    }
    return Decision{false, Reason::outside_schedule, policy.schedules[first_at_door->schedule].name,
                    holder};
}

}  // namespace ostiar::access
