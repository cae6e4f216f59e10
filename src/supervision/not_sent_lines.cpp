/*
 * Packs names greedily into log lines, keeping their order and never splitting a name. One line is
 * tried first, and only a longer list is grouped.
 */
#include "supervision/not_sent_lines.hpp"

#include <fmt/format.h>

namespace ostiar::supervision {

namespace {

// Room kept on a line for "notifications not sent (123 of 456): ".
constexpr std::size_t prefix_room = 64;

}  // namespace

std::vector<std::string> not_sent_lines(const std::vector<std::string>& ids) {
    if (ids.empty()) {
        return {};
    }
    std::string whole =
        fmt::format("{} notifications not sent: {}", ids.size(), fmt::join(ids, ", "));
    if (whole.size() <= not_sent_line_bytes) {
        return {std::move(whole)};
    }
    std::vector<std::string> groups;
    for (const std::string& id : ids) {
        // The 2 is for the separator. With a group of 900 bytes, a name of 40 gives 1006 and
        // joins, while one of 70 gives 1036 and starts a new group.
        if (!groups.empty() &&
            groups.back().size() + 2 + id.size() + prefix_room <= not_sent_line_bytes) {
            groups.back() += ", ";
            groups.back() += id;
        } else {
            groups.push_back(id);
        }
    }
    // Grouping has to be finished first, because each line states the total number of groups.
    std::vector<std::string> lines{fmt::format(
        "{} notifications not sent; their names follow in {} lines", ids.size(), groups.size())};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        lines.push_back(
            fmt::format("notifications not sent ({} of {}): {}", i + 1, groups.size(), groups[i]));
    }
    return lines;
}

}  // namespace ostiar::supervision
