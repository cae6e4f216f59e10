// The access decision for one card at one door at one local time. The service and ostiar-cards
// both call decide(), so they cannot disagree.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "access/access_policy.hpp"
#include "access/local_time.hpp"

namespace ostiar::access {

enum class Reason {
    master_card,
    group,  // granted by the group `name`
    unknown_card,
    blocked,
    not_yet_valid,
    expired,
    no_group_for_door,
    outside_schedule,  // of the schedule `name`
    holiday,
};

// The text of each reason, in the order of Reason; group and outside_schedule are followed by a
// name.
inline constexpr std::array<std::string_view, 9> reason_texts = {
    "master card",   "group",   "unknown card",           "blocked",
    "not yet valid", "expired", "no group for this door", "outside schedule",
    "holiday",
};

struct Decision {
    bool granted = false;
    Reason reason = Reason::unknown_card;
    // The group that granted, or the schedule that was closed; empty for the other reasons.
    // Views into the policy: a decision lives no longer than the snapshot it was made with.
    std::string_view name;
    std::string_view holder;  // of a card in cards.csv; empty for the others

    bool operator==(const Decision&) const = default;
};

// "group staff", "outside schedule office", "expired".
std::string reason_text(const Decision& decision);

// Master cards open every door at every time. A card of cards.csv opens a door when it is
// active, `time`'s date lies within its validity, and one of its groups lists the door under a
// schedule open at `time` (on a holiday only 'always' is). The first of the card's groups (in its
// order) that grants names the reason; else the first one that lists the door names the closed
// schedule, or the holiday when the schedule would be open on another day.
Decision decide(const AccessPolicy& policy, std::string_view card_uid, std::string_view dcu_id,
                const LocalTime& time);

}  // namespace ostiar::access
