/*
 * Checks that find_excess_nesting reports the line where TOML text first nests deeper than a
 * limit, and reports nothing for text within it. Small builders produce each kind of nesting at an
 * exact depth, so that the cases can sit right at the limit of 8 and one level beyond. Other cases
 * hold dots and brackets inside strings, numbers and comments, which must not count. The last test
 * runs a huge document against the default limit.
 */
#include "core/toml_nesting.hpp"

#include <gtest/gtest.h>

#include <string>

#include "repeated_text.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;

using testing::repeat;

// `levels` levels of one kind of nesting, the innermost holding a value.
std::string dotted_key(std::size_t levels) {
    // Three levels give "a.a.a = 1". The count is unsigned, so levels must be at least 1 here and
    // in the builders below; 0 would wrap around.
    return "a" + repeat(".a", levels - 1) + " = 1\n";
}
std::string header(std::size_t levels) {
    return "[a" + repeat(".a", levels - 1) + "]\n";
}
std::string arrays(std::size_t levels) {
    // The key is one level, each array one more.
    return "x = " + repeat("[", levels - 1) + "1" + repeat("]", levels - 1) + "\n";
}
std::string inline_tables(std::size_t levels) {
    // As with arrays, the outer key is the first level: three levels give "x = {a = {a = 1}}".
    return "x = " + repeat("{a = ", levels - 1) + "1" + repeat("}", levels - 1) + "\n";
}

struct Nesting {
    std::string name;
    std::string text;
    std::optional<std::size_t> refused_at_line;  // none: within the limit
};

// Lets a failing test print the case's name instead of the raw bytes of the struct.
void PrintTo(const Nesting& c, std::ostream* out) {
    *out << c.name;
}

class TomlNesting : public ::testing::TestWithParam<Nesting> {};

TEST_P(TomlNesting, RefusesOnlyWhatNestsDeeperThanTheLimit) {
    const Nesting& c = GetParam();
    const auto found = find_excess_nesting(c.text, 8);
    // Has to be an ASSERT: the line is read from both optionals below, which is only valid once
    // they agree.
    ASSERT_EQ(found.has_value(), c.refused_at_line.has_value());
    if (found) {
        EXPECT_EQ(found->line, *c.refused_at_line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TomlNesting,
    ::testing::Values(
        Nesting{"DottedKeyAtTheLimit", dotted_key(8), {}},
        Nesting{"DottedKeyBeyond", dotted_key(9), 1},
        Nesting{"QuotedDottedKeyBeyond", "'a'" + repeat(".\"a\"", 8) + " = 1\n", 1},
        Nesting{"HeaderAtTheLimit", header(8), {}}, Nesting{"HeaderBeyond", "\n" + header(9), 2},
        Nesting{"ArrayOfTablesHeaderAddsALevel", "[[a" + repeat(".a", 7) + "]]\n", 1},
        Nesting{"KeyBelowADeepHeader", header(6) + "b.c.d = 1\n", 2},
        Nesting{"ArraysAtTheLimit", arrays(8), {}}, Nesting{"ArraysBeyond", arrays(9), 1},
        Nesting{"UnclosedArraysBeyond", "x = " + repeat("[", 20), 1},
        Nesting{"InlineTablesAtTheLimit", inline_tables(8), {}},
        Nesting{"InlineTablesBeyond", inline_tables(9), 1},
        Nesting{"DottedKeyInsideAnInlineTable", "x = {" + repeat("a.", 8) + "a = 1}\n", 1},
        Nesting{"ArraysOverLines", "x = [\n" + repeat("[ # c [[[[[[[[\n", 7) + "]]]]]]]\n]\n", 8},
        Nesting{"EmptyAndTrailingCommas", "x = [[], [1,], {}, {a = 1,}]\ny = 2\n", {}},
        // Dots and brackets that are not structure.
        Nesting{"DotsInValues", "x = 1.5\nd = 1979-05-27 07:32:00.999\nv = [1.0, 2.0]\n", {}},
        Nesting{"BracketsAndDotsInStrings",
                "x = \"[[[[[[[[[[a.a.a.a.a.a.a.a.a\"\ny = '{{{{{{{{{{'\n",
                {}},
        Nesting{"EscapedQuoteInAString", "x = \"\\\"[[[[[[[[[[\"\n", {}},
        Nesting{"MultiLineStrings",
                "x = \"\"\"\na\\\"b [[[[[[[[[[ \"\"\"\"\"\ny = '''\n{{{{{{{{{{'''\n",
                {}},
        Nesting{"DeepAfterAMultiLineString", "x = '''\n'''\n" + dotted_key(9), 3},
        Nesting{"CommentsAreSkipped", "# [[[[[[[[[[ a.a.a.a.a.a.a.a.a.a\nx = 1 # {{{{{{{{{{\n", {}},
        Nesting{"SiblingsDoNotAddUp",
                "a.b.c.d.e.f.g.h = 1\nb.b.c.d.e.f.g.h = 2\nx = [[1], [2], [3], [4], [5], [6]]\n",
                {}}),
    [](const auto& test) { return test.param.name; });

TEST(TomlNesting, MeasuresAHugeDocumentWithoutRecursing) {
    const std::string deep = dotted_key(400'000) + arrays(400'000) + header(400'000);
    const auto found = find_excess_nesting(deep);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->line, 1u);
    // Each level of the dotted key takes two columns, so level n starts at column 1 + 2 * (n - 1).
    // The first level beyond the limit is max_toml_nesting + 1, which gives this column.
    EXPECT_EQ(found->column, 1u + 2 * max_toml_nesting);
}

}  // namespace
}  // namespace ostiar
