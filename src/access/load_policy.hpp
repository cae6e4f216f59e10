// Reads the access policy of a working directory: access.toml and, when it exists, cards.csv.
// Without access.toml the policy is the master list alone, and decisions are those of the
// granted list: granted if and only if the card is in it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "access/access_policy.hpp"
#include "access/policy_problem.hpp"

namespace ostiar::access {

// master_cards: the granted list of ostiar_conf.toml; known_dcu_ids: the ids of its dcu_list.
// The first fault found, naming the file, the line and the reason, as a value.
std::variant<LoadedPolicy, PolicyProblem> load_policy(const std::filesystem::path& directory,
                                                      std::span<const std::string> master_cards,
                                                      std::span<const std::string> known_dcu_ids);

// The text of the access file `name` in `directory`; none when it does not exist; the reason it
// cannot be read as a problem.
std::variant<std::optional<std::string>, PolicyProblem> read_policy_file(
    const std::filesystem::path& directory, std::string_view name);

// The same from the files' texts; no cards_text: cards.csv does not exist.
std::variant<LoadedPolicy, PolicyProblem> parse_policy(std::string_view access_text,
                                                       const std::string* cards_text,
                                                       std::span<const std::string> master_cards,
                                                       std::span<const std::string> known_dcu_ids);

}  // namespace ostiar::access
