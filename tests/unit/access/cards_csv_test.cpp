/*
 * Pins down how card lists are split into records and written back. The parameterised test feeds
 * each text to the parser and compares either the records with their line numbers or the one
 * expected error. A separate test formats awkward fields and parses the result, so that writer and
 * reader are held to the same quoting rules.
 */
#include "access/cards_csv.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace ostiar {
namespace {

using namespace ostiar::access;

using Records = std::vector<std::pair<int, std::vector<std::string>>>;  // line, fields

// A case expects either records or an error: once error is set, records is not looked at.
struct CsvCase {
    std::string text;
    Records records;
    std::optional<std::pair<int, std::string>> error;  // line, reason
};

// GoogleTest prints a failing parameter through this operator; PrintToString escapes line breaks
// and quotes, which keeps the case on one line.
std::ostream& operator<<(std::ostream& out, const CsvCase& c) {
    return out << ::testing::PrintToString(c.text);
}

class CsvParsing : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvParsing, ReadsRfc4180) {
    const CsvCase& c = GetParam();
    const auto parsed = parse_csv(c.text);
    if (c.error) {
        ASSERT_TRUE(std::holds_alternative<CsvError>(parsed));
        EXPECT_EQ(std::get<CsvError>(parsed).line, c.error->first);
        EXPECT_EQ(std::get<CsvError>(parsed).reason, c.error->second);
        return;
    }
    // The streamed reason is evaluated only when the assertion fails, which is when the variant
    // holds the error.
    ASSERT_TRUE(std::holds_alternative<std::vector<CsvRecord>>(parsed))
        << std::get<CsvError>(parsed).reason;
    Records got;
    for (const CsvRecord& record : std::get<std::vector<CsvRecord>>(parsed)) {
        got.emplace_back(record.line, record.fields);
    }
    EXPECT_EQ(got, c.records);
}

INSTANTIATE_TEST_SUITE_P(
    Access, CsvParsing,
    ::testing::Values(
        CsvCase{"a,b\nc,d\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}, {}},
        CsvCase{"a,b\r\nc,d\r\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}, {}},
        CsvCase{"a,b", {{1, {"a", "b"}}}, {}},
        CsvCase{"\xEF\xBB\xBF"
                "a,b\n",
                {{1, {"a", "b"}}},
                {}},
        CsvCase{",,\n", {{1, {"", "", ""}}}, {}}, CsvCase{"a,\n", {{1, {"a", ""}}}, {}},
        CsvCase{"a,", {{1, {"a", ""}}}, {}}, CsvCase{"\"\"\n", {{1, {""}}}, {}},
        CsvCase{"\"b,c\",d\n", {{1, {"b,c", "d"}}}, {}},
        CsvCase{"\"he said \"\"hi\"\"\"\n", {{1, {"he said \"hi\""}}}, {}},
        CsvCase{"\"two\nlines\",x\ny,z\n", {{1, {"two\nlines", "x"}}, {3, {"y", "z"}}}, {}},
        CsvCase{"\"crlf\r\nkept\"\r\n", {{1, {"crlf\r\nkept"}}}, {}},
        CsvCase{"\na\n\r\n\nb\n\n", {{2, {"a"}}, {5, {"b"}}}, {}},
        CsvCase{" a , b \n", {{1, {" a ", " b "}}}, {}},
        CsvCase{"Zo\xC3\xAB,\xE2\x82\xAC\n", {{1, {"Zo\xC3\xAB", "\xE2\x82\xAC"}}}, {}},
        CsvCase{"a\nb\"c\n", {}, std::pair{2, "a quote inside a field that is not quoted"}},
        CsvCase{"\"a\"b\n", {}, std::pair{1, "text after the closing quote of a field"}},
        CsvCase{"\"a\" ,b\n", {}, std::pair{1, "text after the closing quote of a field"}},
        CsvCase{"x\n\"abc\ndef\n", {}, std::pair{2, "a quoted field is not closed"}},
        CsvCase{"a\rb\n", {}, std::pair{1, "a carriage return without a line feed"}}));

TEST(CsvFormatting, EveryFieldReadsBackAsItWas) {
    const std::vector<std::string> fields = {"plain",      "",           "a,b",
                                             "say \"hi\"", "two\nlines", " leading",
                                             "trailing ",  "\r\n",       "Zo\xC3\xAB"};
    const std::string line = format_csv_record(fields);
    const auto parsed = parse_csv(line);
    ASSERT_TRUE(std::holds_alternative<std::vector<CsvRecord>>(parsed));
    const auto& records = std::get<std::vector<CsvRecord>>(parsed);
    // Fields with line breaks inside must not split the line into several records.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields, fields);
    EXPECT_EQ(records[0].text, line);
    // Spaces within a field need no quotes, and the formatted record carries no line feed at its
    // end.
    EXPECT_EQ(format_csv_record({"04A1", "Ann Smith", "staff it"}), "04A1,Ann Smith,staff it");
}

}  // namespace
}  // namespace ostiar
