/*
 * Checks which certificate names may use the console and how the list of operators is replaced.
 * judge_operator returns nothing for a name it lets in and the reason for one it refuses.
 * OperatorList hands out its current list, and a list already taken must outlast a replacement.
 */
#include "console/operator_check.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using app::ConsoleRefusal;

struct OperatorCase {
    const char* name;
    std::optional<std::string> common_name;
    // Empty means that the name is let in.
    std::optional<ConsoleRefusal> expected;
};

class OperatorCheckCases : public ::testing::TestWithParam<OperatorCase> {};

TEST_P(OperatorCheckCases, LetsInListedOperatorsOnly) {
    // "door-1@127.0.0.1" listed by mistake must not open the console to that DCU.
    const std::vector<std::string> operators{"alice", "bob", "door-1@127.0.0.1"};
    const OperatorCase& c = GetParam();
    // Keeps a missing name apart from an empty one. The view borrows the parameter's string, which
    // outlives the call.
    const std::optional<std::string_view> name =
        c.common_name ? std::optional<std::string_view>(*c.common_name) : std::nullopt;
    EXPECT_EQ(console::judge_operator(name, operators), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OperatorCheckCases,
    ::testing::Values(
        OperatorCase{"listed", "alice", std::nullopt},
        OperatorCase{"second_listed", "bob", std::nullopt},
        OperatorCase{"other_case", "Alice", ConsoleRefusal::not_an_operator},
        OperatorCase{"prefix_of_listed", "ali", ConsoleRefusal::not_an_operator},
        OperatorCase{"trailing_space", "alice ", ConsoleRefusal::not_an_operator},
        OperatorCase{"unlisted", "mallory", ConsoleRefusal::not_an_operator},
        OperatorCase{"no_common_name", std::nullopt, ConsoleRefusal::not_an_operator},
        OperatorCase{"empty_common_name", "", ConsoleRefusal::not_an_operator},
        OperatorCase{"dcu_listed", "door-1@127.0.0.1", ConsoleRefusal::dcu_certificate},
        OperatorCase{"dcu_unlisted", "door-2@10.0.0.7", ConsoleRefusal::dcu_certificate}),
    [](const ::testing::TestParamInfo<OperatorCase>& param_info) { return param_info.param.name; });

// A reload's list holds for the next connection; one under way keeps the list it began with.
TEST(OperatorList, ReplaceLeavesTakenListsAlone) {
    console::OperatorList list({"alice"});
    // Taken before the replacement, as a connection under way would hold it.
    const auto before = list.names();
    list.replace({"bob"});
    EXPECT_EQ(*before, std::vector<std::string>{"alice"});
    EXPECT_EQ(*list.names(), std::vector<std::string>{"bob"});
    EXPECT_EQ(console::judge_operator("alice", *list.names()), ConsoleRefusal::not_an_operator);
}

}  // namespace
}  // namespace ostiar
