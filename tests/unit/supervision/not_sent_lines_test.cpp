/*
 * Checks how a list of notification ids becomes lines of text: none for an empty list, one for a
 * short list, and a count followed by numbered lines of names for a long one. The long lists are
 * checked as a round trip: `names` makes the ids, `not_sent_lines` splits them up, and `named`
 * reads them back for comparison.
 */
#include "supervision/not_sent_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostiar {
namespace {

using namespace ostiar::supervision;

std::vector<std::string> names(int count) {
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
        ids.push_back(fmt::format("door-{:04}", i));
    }
    return ids;
}

// The names the lines after the first give, in order.
std::vector<std::string> named(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string prefix =
            fmt::format("notifications not sent ({} of {}): ", i, lines.size() - 1);
        EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
        std::string_view rest = std::string_view(lines[i]).substr(prefix.size());
        for (std::size_t comma; (comma = rest.find(", ")) != std::string_view::npos;) {
            ids.emplace_back(rest.substr(0, comma));
            rest.remove_prefix(comma + 2);
        }
        // No comma follows the last name of a line, so it is what the loop leaves over.
        ids.emplace_back(rest);
    }
    return ids;
}

TEST(NotSentLines, AShortListIsOneLine) {
    EXPECT_TRUE(not_sent_lines({}).empty());
    EXPECT_EQ(not_sent_lines({"door-1", "door-2"}),
              std::vector<std::string>{"2 notifications not sent: door-1, door-2"});
}

TEST(NotSentLines, ALongListGivesTheCountFirstThenTheNamesInShortLines) {
    const std::vector<std::string> ids = names(2592);
    const std::vector<std::string> lines = not_sent_lines(ids);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], fmt::format("2592 notifications not sent; their names follow in {} lines",
                                    lines.size() - 1));
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), not_sent_line_bytes);
    }
    EXPECT_EQ(named(lines), ids);
}

TEST(NotSentLines, ANameLongerThanALineHasALineOfItsOwn) {
    std::vector<std::string> ids = names(3);
    // The long id splits the others: door-0001, the x's, then door-0002 with door-0003 make the 3
    // lines.
    ids.insert(ids.begin() + 1, std::string(2 * not_sent_line_bytes, 'x'));
    const std::vector<std::string> lines = not_sent_lines(ids);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "4 notifications not sent; their names follow in 3 lines");
    EXPECT_EQ(named(lines), ids);
}

}  // namespace
}  // namespace ostiar
