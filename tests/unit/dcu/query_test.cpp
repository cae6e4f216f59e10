/*
 * Tests the path from a raw query string to typed records. Form decoding splits the query into
 * name and value pairs, and decode_dcu_event and decode_auth_req turn a query into a record or a
 * QueryError. The tables compare error messages word for word, so a change of wording breaks them.
 * They also fix which problem is reported when a query has several.
 */
#include "dcu/query.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::dcu;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FormCase {
    std::string query;
    // A list rather than a map, because the order of the pairs and repeated names have to survive
    // decoding.
    Pairs pairs;
};

// GoogleTest prints a parameter through this operator, so a failure shows the query itself.
std::ostream& operator<<(std::ostream& out, const FormCase& c) {
    return out << "query '" << c.query << "'";
}

class FormDecoding : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormDecoding, ReadsPairsTheWayBrowsersDo) {
    EXPECT_EQ(parse_form_urlencoded(GetParam().query), GetParam().pairs);
}

// U+FFFD, the Unicode replacement character, in UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

// A percent sign without two hex digits after it stays: in %%41 the first is kept and %41 becomes
// A. A plain plus turns into a space, while %2B gives a real plus. In %ed%a0%80, ED may not be
// followed by A0, so each of the three bytes fails alone and gives its own replacement. Empty
// pieces between ampersands are skipped, but a lone equals sign yields a pair of empty strings.
INSTANTIATE_TEST_SUITE_P(
    Query, FormDecoding,
    ::testing::Values(
        FormCase{"", {}}, FormCase{"a=b", {{"a", "b"}}}, FormCase{"a+b=c+d", {{"a b", "c d"}}},
        FormCase{"a=%20", {{"a", " "}}}, FormCase{"a=%2B", {{"a", "+"}}},
        FormCase{"a=%zz", {{"a", "%zz"}}}, FormCase{"a=%", {{"a", "%"}}},
        FormCase{"a=%2", {{"a", "%2"}}}, FormCase{"a=%%41", {{"a", "%A"}}},
        FormCase{"a=%e2%82%ac", {{"a", "\xE2\x82\xAC"}}}, FormCase{"a=%C3%a9", {{"a", "\xC3\xA9"}}},
        FormCase{"a=%ff", {{"a", replacement}}},
        FormCase{"a=\xFF"
                 "b",
                 {{"a", replacement + "b"}}},
        // One replacement per broken-off sequence, then the next byte starts afresh.
        FormCase{"a=%e2%82", {{"a", replacement}}},
        FormCase{"a=%e2%82x", {{"a", replacement + "x"}}},
        FormCase{"a=%c0%af", {{"a", replacement + replacement}}},
        FormCase{"a=%ed%a0%80", {{"a", replacement + replacement + replacement}}},
        FormCase{"a=%f4%90%80%80", {{"a", replacement + replacement + replacement + replacement}}},
        FormCase{"a=%F0%9F%98%80", {{"a", "\xF0\x9F\x98\x80"}}},
        FormCase{"a=%EF%BB%BFx", {{"a", "\xEF\xBB\xBFx"}}},  // a byte order mark stays
        FormCase{"a=b=c", {{"a", "b=c"}}}, FormCase{"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        FormCase{"name", {{"name", ""}}}, FormCase{"=v", {{"", "v"}}}, FormCase{"=", {{"", ""}}},
        FormCase{"%3D=%26", {{"=", "&"}}}, FormCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}}));

TEST(Query, DecodingLeavesPlainTextUntouched) {
    std::string scratch;
    const std::string_view raw = "04A1B2C3D4E5F6";
    // Compares addresses, not text: the result must point into raw itself, which shows that
    // nothing was copied to scratch.
    EXPECT_EQ(decode_form_component(raw, scratch).data(), raw.data());
}

// The DcuEvent fields, or the message of the error, for one query.
struct EventCase {
    std::string query;
    std::string outcome;  // the rendered record, or the error message
};

std::ostream& operator<<(std::ostream& out, const EventCase& c) {
    return out << "query '" << c.query << "'";
}

class EventDecoding : public ::testing::TestWithParam<EventCase> {};

// Both outcomes are compared as text, the error by its message and the record by what render
// returns, so one string per row is enough.
TEST_P(EventDecoding, GivesTheRecordOrTheFirstProblem) {
    auto result = decode_dcu_event(GetParam().query);
    if (const auto* error = std::get_if<QueryError>(&result)) {
        EXPECT_EQ(error->message, GetParam().outcome);
    } else {
        EXPECT_EQ(render(std::get<DcuEvent>(result)), GetParam().outcome);
    }
}

// The largest values accepted are 2^64 - 1 for time and 255 for event; one more is too large.
// Digits are read from the left, so twenty nines followed by x overflow before the x is seen. One
// leading plus, sent as %2B, is allowed. Fields are taken in query order and the first problem
// wins: time=1&time=x is a duplicate, as the second value is not looked at, while time=x&time=1 is
// an invalid digit. A missing field is reported after the fields present have been read.
INSTANTIATE_TEST_SUITE_P(
    Query, EventDecoding,
    ::testing::Values(
        EventCase{"time=17&event=3&card_uid=AB",
                  "DcuEvent { time: 17, event: 3, card_uid: \"AB\" }"},
        EventCase{"card_uid=AB&event=3&time=17",
                  "DcuEvent { time: 17, event: 3, card_uid: \"AB\" }"},
        EventCase{"time=18446744073709551615&event=255&card_uid=",
                  "DcuEvent { time: 18446744073709551615, event: 255, card_uid: \"\" }"},
        EventCase{"time=%2B5&event=0007&card_uid=a%22b",
                  "DcuEvent { time: 5, event: 7, card_uid: \"a\\\"b\" }"},
        EventCase{"x=abc&time=1&y=-&event=2&card_uid=c&%zz=%",
                  "DcuEvent { time: 1, event: 2, card_uid: \"c\" }"},
        EventCase{"ti%6De=1&event=2&card_uid=c", "DcuEvent { time: 1, event: 2, card_uid: \"c\" }"},
        EventCase{"time=1&event=256&card_uid=c", "number too large to fit in target type"},
        EventCase{"time=18446744073709551616&event=1&card_uid=c",
                  "number too large to fit in target type"},
        EventCase{"time=99999999999999999999x", "number too large to fit in target type"},
        EventCase{"time=x99999999999999999999", "invalid digit found in string"},
        EventCase{"time=-1&event=1&card_uid=c", "invalid digit found in string"},
        EventCase{"time=-&event=1&card_uid=c", "invalid digit found in string"},
        EventCase{"time=12a", "invalid digit found in string"},
        EventCase{"time=%2B%2B5", "invalid digit found in string"},
        EventCase{"time=+5", "invalid digit found in string"},  // '+' is a space
        EventCase{"time=%2B&event=1&card_uid=c", "cannot parse integer from empty string"},
        EventCase{"time=&event=1&card_uid=c", "cannot parse integer from empty string"},
        EventCase{"time&event=1&card_uid=c", "cannot parse integer from empty string"},
        EventCase{"", "missing field `time`"},
        EventCase{"card_uid=c&event=1", "missing field `time`"},
        EventCase{"time=1&card_uid=c", "missing field `event`"},
        EventCase{"time=1&event=1", "missing field `card_uid`"},
        EventCase{"Time=1&event=1&card_uid=c", "missing field `time`"},
        EventCase{"time=1&event=1&card_uid=c&time=2", "duplicate field `time`"},
        EventCase{"time=1&time=x", "duplicate field `time`"},
        EventCase{"time=x&time=1", "invalid digit found in string"},
        EventCase{"event=1&event=1", "duplicate field `event`"},
        EventCase{"card_uid=a&card_uid=a", "duplicate field `card_uid`"},
        EventCase{"event=x&card_uid=a&card_uid=a", "invalid digit found in string"}));

struct CardCase {
    std::string query;
    std::string card_uid_or_error;
    // Tells whether card_uid_or_error holds the expected uid or the expected message.
    bool decoded;
};

std::ostream& operator<<(std::ostream& out, const CardCase& c) {
    return out << "query '" << c.query << "'";
}

class CardDecoding : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardDecoding, GivesTheUidOrTheProblem) {
    auto result = decode_auth_req(GetParam().query);
    if (GetParam().decoded) {
        // Stops the test on the wrong alternative, where std::get would throw.
        ASSERT_TRUE(std::holds_alternative<AuthReq>(result));
        EXPECT_EQ(std::get<AuthReq>(result).card_uid, GetParam().card_uid_or_error);
    } else {
        ASSERT_TRUE(std::holds_alternative<QueryError>(result));
        EXPECT_EQ(std::get<QueryError>(result).message, GetParam().card_uid_or_error);
    }
}

// Names are decoded before they are compared, so card%5Fuid matches, but case counts and CARD_UID
// does not. A value runs to the next ampersand, so card_uid=a=b gives a=b. Other fields are
// ignored here, even a time=- that decode_dcu_event refuses. An empty uid is accepted; a missing
// one is not.
INSTANTIATE_TEST_SUITE_P(
    Query, CardDecoding,
    ::testing::Values(CardCase{"card_uid=04A1B2C3D4E5F6", "04A1B2C3D4E5F6", true},
                      CardCase{"x=%zz&card_uid=DE+AD%41&time=-", "DE ADA", true},
                      CardCase{"card_uid=", "", true}, CardCase{"card_uid=a=b", "a=b", true},
                      CardCase{"card%5Fuid=AB", "AB", true},
                      CardCase{"", "missing field `card_uid`", false},
                      CardCase{"CARD_UID=AB", "missing field `card_uid`", false},
                      CardCase{"card_uid=A&card_uid=B", "duplicate field `card_uid`", false}));

TEST(Query, EventRenderingEscapesTheUid) {
    // The uid is a letter, a single quote, a backslash and a line feed. The last three each come
    // out as a backslash pair, so the rendered record stays on one line.
    EXPECT_EQ(render(DcuEvent{0, 255, "a'\\\n"}),
              "DcuEvent { time: 0, event: 255, card_uid: \"a\\'\\\\\\n\" }");
}

}  // namespace
}  // namespace ostiar
