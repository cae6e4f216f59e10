/*
 * Builds a policy in two stages, so that the second works on texts alone and touches no disk.
 * load_policy fetches both texts through read_policy_file and passes them to parse_policy, which
 * parses each one and joins the results in build_policy. Each stage returns the first
 * PolicyProblem it meets, and the steps after it are skipped.
 */
#include "access/load_policy.hpp"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/file_text.hpp"

namespace ostiar::access {

std::variant<std::optional<std::string>, PolicyProblem> read_policy_file(
    const std::filesystem::path& directory, std::string_view name) {
    try {
        return std::optional<std::string>(core::read_file_text(directory / name));
    } catch (const core::FileTextError& error) {
        // Only ENOENT counts as absence. Any other error, such as EACCES, has to stay a problem:
        // taken for absence, an unreadable access.toml would put the master-only policy in force
        // without a word.
        if (error.error_number == ENOENT) {
            return std::optional<std::string>();
        }
        return PolicyProblem{std::string(name), 0,
                             fmt::format("could not read it: {}", error.what())};
    }
}

std::variant<LoadedPolicy, PolicyProblem> parse_policy(std::string_view access_text,
                                                       const std::string* cards_text,
                                                       std::span<const std::string> master_cards,
                                                       std::span<const std::string> known_dcu_ids) {
    auto file = read_access_file(access_text);
    if (auto* problem = std::get_if<PolicyProblem>(&file)) {
        return std::move(*problem);
    }
    // Stays empty without cards_text, so build_policy then gets no card rows.
    std::vector<CardRow> rows;
    if (cards_text != nullptr) {
        auto read = read_cards(*cards_text);
        if (auto* problem = std::get_if<PolicyProblem>(&read)) {
            return std::move(*problem);
        }
        rows = std::move(std::get<std::vector<CardRow>>(read));
    }
    return build_policy(master_cards, std::move(std::get<AccessFile>(file)), std::move(rows),
                        known_dcu_ids);
}

std::variant<LoadedPolicy, PolicyProblem> load_policy(const std::filesystem::path& directory,
                                                      std::span<const std::string> master_cards,
                                                      std::span<const std::string> known_dcu_ids) {
    auto access_text = read_policy_file(directory, access_file_name);
    if (auto* problem = std::get_if<PolicyProblem>(&access_text)) {
        return std::move(*problem);
    }
    const auto& access = std::get<std::optional<std::string>>(access_text);
    // Returns before cards.csv is read, so a faulty cards.csv without access.toml raises no
    // problem.
    if (!access) {
        return LoadedPolicy{std::make_shared<const AccessPolicy>(master_only_policy(master_cards)),
                            {}};
    }
    auto cards_text = read_policy_file(directory, cards_file_name);
    if (auto* problem = std::get_if<PolicyProblem>(&cards_text)) {
        return std::move(*problem);
    }
    const auto& cards = std::get<std::optional<std::string>>(cards_text);
    // The pointer refers into cards_text, which outlives the call. An existing but empty cards.csv
    // gives a non-null pointer and still goes through read_cards.
    return parse_policy(*access, cards ? &*cards : nullptr, master_cards, known_dcu_ids);
}

}  // namespace ostiar::access
