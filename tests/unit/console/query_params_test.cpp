/*
 * Checks how a query string is split into names and values and how the values are decoded.
 * parse_query keeps the pairs it finds, and get looks one up by name.
 */
#include "console/query_params.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

struct DecodeCase {
    const char* encoded;
    const char* decoded;
};

class FormDecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FormDecodeCases, DecodesAsAFormSendsIt) {
    const console::QueryParams params =
        console::parse_query(std::string("q=") + GetParam().encoded);
    EXPECT_EQ(params.get("q"), std::optional<std::string>(GetParam().decoded));
}

// A plus sign becomes a space but %2B becomes a plus, so decoded text must not be decoded again.
// An escape that is cut short or not hexadecimal, such as %4 or %zz1, stays as written.
INSTANTIATE_TEST_SUITE_P(Texts, FormDecodeCases,
                         ::testing::Values(DecodeCase{"plain", "plain"},
                                           DecodeCase{"two+words", "two words"},
                                           DecodeCase{"%3Cscript%3Ealert(1)%3C%2Fscript%3E",
                                                      "<script>alert(1)</script>"},
                                           DecodeCase{"%2b%2B", "++"}, DecodeCase{"100%", "100%"},
                                           DecodeCase{"%4", "%4"}, DecodeCase{"%zz1", "%zz1"},
                                           DecodeCase{"%C3%A9", "\xC3\xA9"}));

TEST(QueryParams, FirstValueOfANameAndEmptyMeansAbsent) {
    const console::QueryParams params =
        console::parse_query("card=A%26B&door=&&what&card=second&since=7d");
    EXPECT_EQ(params.get("card"), "A&B");
    EXPECT_EQ(params.get("door"), std::nullopt);
    EXPECT_EQ(params.get("what"), std::nullopt);
    EXPECT_EQ(params.get("since"), "7d");
    EXPECT_EQ(params.get("until"), std::nullopt);
    // The pairs are card, door, what, card and since. The empty piece between the two ampersands
    // adds none, while door and what are kept although get reports them as absent.
    EXPECT_EQ(params.pairs.size(), 5u);
}

}  // namespace
}  // namespace ostiar
