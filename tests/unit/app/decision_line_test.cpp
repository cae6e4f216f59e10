/*
 * Pins the exact text that decision_line builds for a card decision. Each row pairs a set of
 * fields with the full expected line, and the whole strings are compared, so field order, spacing,
 * quoting and escaping are all fixed.
 */
#include "app/decision_line.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

// The rows fill fields by position: DCU id, card UID, granted or not, reason, source address.
// Swapping two of the strings would still compile.
struct DecisionLineCase {
    // May contain spaces: the suite passes no name generator, so GoogleTest numbers the tests and
    // shows this text through operator<<.
    const char* name;
    app::DecisionLineFields fields;
    std::string line;
};

std::ostream& operator<<(std::ostream& out, const DecisionLineCase& c) {
    return out << c.name;
}

class DecisionLineForm : public ::testing::TestWithParam<DecisionLineCase> {};

TEST_P(DecisionLineForm, HoldsEachFieldOnceAndOneLine) {
    const DecisionLineCase& c = GetParam();
    // Escaping alone does not bring quotes: "A\nB" becomes the bare A\x0aB, since no space is left
    // in it. A tab stays as it is and puts the value in quotes. An empty value is written as a
    // pair of quotes, so its field keeps a visible value.
    EXPECT_EQ(app::decision_line(c.fields), c.line);
}

// Outside text (the card UID from the query, the policy's reason) can neither end the line nor
// pass for a field of its own: a space, a quote or '=' quotes the value, control characters,
// quotes and backslashes are escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionLineForm,
    ::testing::Values(
        DecisionLineCase{"granted by a group",
                         {"door-1", "04A1B2C3D4E5F6", true, "group staff", "10.0.0.5:40312"},
                         "card dcu=door-1 uid=04A1B2C3D4E5F6 result=granted reason=\"group staff\" "
                         "from=10.0.0.5:40312"},
        DecisionLineCase{"a bare reason",
                         {"door-1", "DEADBEEF", true, "master", "10.0.0.5:1"},
                         "card dcu=door-1 uid=DEADBEEF result=granted reason=master "
                         "from=10.0.0.5:1"},
        DecisionLineCase{"a forged field",
                         {"door-1", "X result=granted", false, "unknown card", "10.0.0.5:1"},
                         "card dcu=door-1 uid=\"X result=granted\" result=denied "
                         "reason=\"unknown card\" from=10.0.0.5:1"},
        DecisionLineCase{"a forged line",
                         {"door-1", "A\nB", false, "unknown card", "10.0.0.5:1"},
                         "card dcu=door-1 uid=A\\x0aB result=denied reason=\"unknown card\" "
                         "from=10.0.0.5:1"},
        DecisionLineCase{"a quote that would end the value",
                         {"door-1", "A\" x=\"y", false, "unknown card", "10.0.0.5:1"},
                         "card dcu=door-1 uid=\"A\\\" x=\\\"y\" result=denied "
                         "reason=\"unknown card\" from=10.0.0.5:1"},
        DecisionLineCase{"a backslash",
                         {"door-1", "A\\", false, "unknown card", "10.0.0.5:1"},
                         "card dcu=door-1 uid=A\\\\ result=denied reason=\"unknown card\" "
                         "from=10.0.0.5:1"},
        DecisionLineCase{"a tab",
                         {"door-1", "A\tB", false, "x", "10.0.0.5:1"},
                         "card dcu=door-1 uid=\"A\tB\" result=denied reason=x from=10.0.0.5:1"},
        DecisionLineCase{"empty values",
                         {"door-1", "", false, "unknown card", ""},
                         "card dcu=door-1 uid=\"\" result=denied reason=\"unknown card\" "
                         "from=\"\""}));

}  // namespace
}  // namespace ostiar
