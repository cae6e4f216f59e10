#include "net/http/http_message.hpp"

#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

struct TargetCase {
    std::string_view target;
    std::string_view path;
    std::string_view query;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << '"' << c.target << '"';
}

class SplitTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SplitTarget, CutsAtTheFirstQuestionMarkAndDropsIt) {
    const RequestTarget split = split_target(GetParam().target);
    EXPECT_EQ(split.path, GetParam().path);
    EXPECT_EQ(split.query, GetParam().query);
}

// A target without a mark and one that ends in it both give an empty query, so path and query
// alone do not tell "/a" from "/a?".
INSTANTIATE_TEST_SUITE_P(
    RequestTarget, SplitTarget,
    ::testing::Values(TargetCase{"/a?b", "/a", "b"}, TargetCase{"/a", "/a", ""},
                      TargetCase{"?", "", ""}, TargetCase{"?x=1", "", "x=1"},
                      TargetCase{"/a?", "/a", ""}, TargetCase{"/a??b", "/a", "?b"},
                      TargetCase{"/a?b=1&c=2?d", "/a", "b=1&c=2?d"}, TargetCase{"", "", ""}));

}  // namespace
}  // namespace ostiar::net
