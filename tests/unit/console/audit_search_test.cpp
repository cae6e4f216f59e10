/*
 * Checks a console audit search from query text to result table. parse_query splits the form,
 * read_search turns it into a request or an error, and run_search answers the request from the
 * database through a TrailReader. The form tests need no database; the TrailSearch fixture stores
 * a chained trail of 3003 rows in a private directory before each of its tests and reads it back.
 * The zone is pinned to UTC and now is passed in, so a date in a query means the same wherever the
 * tests run.
 */
#include "console/audit_search.hpp"

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audit/row_chain.hpp"
#include "audit/sqlite_store.hpp"
#include "audit/trail_fixture.hpp"

namespace ostiar {
namespace {

using namespace std::chrono_literals;
using console::SearchKind;

struct SearchCase {
    const char* name;
    const char* query;
    // Empty: the request is read; else the start of its error.
    std::string error;
    // Compared only when the request is read. The default is also what a form without a what field
    // must give.
    SearchKind kind = SearchKind::decisions;
};

class ReadSearchCases : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ReadSearchCases, ReadsOrRefusesTheForm) {
    const testing::TrailTimeZone utc("UTC");
    const auto read = console::read_search(console::parse_query(GetParam().query), testing::at());
    if (GetParam().error.empty()) {
        ASSERT_TRUE(std::holds_alternative<console::SearchRequest>(read))
            << std::get<console::SearchError>(read).message;
        EXPECT_EQ(std::get<console::SearchRequest>(read).kind, GetParam().kind);
    } else {
        ASSERT_TRUE(std::holds_alternative<console::SearchError>(read));
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the expected field name.
        EXPECT_EQ(std::get<console::SearchError>(read).message.rfind(GetParam().error, 0), 0u)
            << std::get<console::SearchError>(read).message;
    }
}

// An until date covers its whole day, yet until 2027-01-01 ends at midnight on the 2nd, still
// before the 5th, so the pair is refused and the fault put on until. Naming 2026-12 on both sides
// is accepted for the same reason: the span runs from the start of the month to its end. A result
// filter is refused for events rather than ignored.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReadSearchCases,
    ::testing::Values(SearchCase{"empty_form", ""},
                      SearchCase{"every_field",
                                 "what=decisions&card=A&door=door-1&since=2027-01-01&until="
                                 "2027-01-05&result=denied"},
                      SearchCase{"events", "what=events&card=A", "", SearchKind::events},
                      SearchCase{"downtime_of_a_month", "what=downtime&since=2026-12&until=2026-12",
                                 "", SearchKind::downtime},
                      SearchCase{"unknown_what", "what=everything", "what:"},
                      SearchCase{"unknown_result", "result=maybe", "result:"},
                      SearchCase{"result_of_events", "what=events&result=denied", "result:"},
                      SearchCase{"bad_since", "since=last+tuesday", "since:"},
                      SearchCase{"until_before_since", "since=2027-01-05&until=2027-01-01",
                                 "until:"}),
    [](const ::testing::TestParamInfo<SearchCase>& param_info) { return param_info.param.name; });

TEST(ReadSearch, DowntimeEndsNowWithoutUntilAndTheDayIsLocal) {
    const testing::TrailTimeZone zone("UTC");
    auto read =
        console::read_search(console::parse_query("what=downtime&since=2027-01-01"), testing::at());
    ASSERT_TRUE(std::holds_alternative<console::SearchRequest>(read));
    const audit::AuditFilter& filter = std::get<console::SearchRequest>(read).filter;
    // With no until in the form, the now given to read_search closes the span.
    EXPECT_EQ(filter.until, testing::at());
    EXPECT_EQ(filter.since, core::UtcTime(std::chrono::seconds(1'798'761'600)));  // 2027-01-01
}

TEST(TableCsv, QuotesWhatNeedsItAndDisarmsFormulas) {
    const console::SearchTable table{
        {"card", "holder"},
        {{"A,1", "Ann \"the\" Smith"}, {"=HYPERLINK(\"x\")", "@me"}, {"plain", "line\nbreak"}},
        false};
    // A comma, quote or line break puts a field in quotes, with quotes inside it doubled. A field
    // that starts with = or @ gets a leading apostrophe, so a spreadsheet takes it as text, and is
    // quoted even when nothing else calls for it, as the second holder shows. Records end in CRLF,
    // while the line break inside a field stays a bare LF.
    EXPECT_EQ(console::table_csv(table),
              "card,holder\r\n"
              "\"A,1\",\"Ann \"\"the\"\" Smith\"\r\n"
              "\"'=HYPERLINK(\"\"x\"\")\",\"'@me\"\r\n"
              "plain,\"line\nbreak\"\r\n");
}

class TrailSearch : public ::testing::Test {
  protected:
    // Done here and not in a constructor, since the ASSERT macros return from the function and
    // cannot be used in one. The store lives in a local variable, so it is destroyed before a test
    // opens its reader.
    void SetUp() override {
        auto opened = audit::open_sqlite_store(directory_.database());
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<audit::AuditStore>>(opened));
        auto& store = *std::get<std::unique_ptr<audit::AuditStore>>(opened);
        // Card B appears at two doors, so a search for B at door-1 finds one row only if both
        // filters apply.
        std::vector<audit::Row> rows = {
            testing::decision("<script>alert(1)</script>", "door-1", false, testing::at(0h)),
            testing::decision("B", "door-1", true, testing::at(1h)),
            testing::decision("B", "door-2", false, testing::at(2h)),
        };
        // Enough rows to pass a small row limit and to give the time limit something to cut short.
        // They run from 11:00:00Z to 11:49:59Z on the same day.
        for (int i = 0; i < 3000; ++i) {
            rows.push_back(testing::decision("C", "door-3", true, testing::at(3h + 1s * i)));
        }
        // One tail goes through the whole loop, so the rows are chained in the order they are
        // stored.
        audit::ChainTail tail;
        std::vector<audit::RowFields> fields;
        for (const audit::Row& row : rows) {
            fields.push_back(audit::to_fields(row));
            audit::chain_row(fields.back(), "host-a", tail);
        }
        ASSERT_TRUE(std::holds_alternative<std::size_t>(store.append(fields)));
    }

    // Now is a day after the first row, which puts all the rows in the past. EXPECT is used
    // because ASSERT needs a function returning void; after a failed check std::get throws, and
    // the test still fails.
    std::variant<console::SearchTable, console::SearchError> search(const char* query,
                                                                    std::size_t row_limit = 100) {
        auto reader = audit::TrailReader::open(directory_.database());
        EXPECT_TRUE(std::holds_alternative<audit::TrailReader>(reader));
        auto request = console::read_search(console::parse_query(query), testing::at(24h));
        EXPECT_TRUE(std::holds_alternative<console::SearchRequest>(request));
        return console::run_search(std::get<audit::TrailReader>(reader),
                                   std::get<console::SearchRequest>(request), row_limit);
    }

    const testing::TrailTimeZone zone_{"UTC"};
    testing::TrailDirectory directory_;
};

TEST_F(TrailSearch, FindsACardAtADoorWithinTheSpan) {
    const auto found = search("card=B&door=door-1&since=2027-01-05&until=2027-01-05");
    ASSERT_TRUE(std::holds_alternative<console::SearchTable>(found));
    const auto& table = std::get<console::SearchTable>(found);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.columns.front(), "time");
    // The row was stored at 08:00Z plus one hour, and the table shows it as local time with its
    // offset.
    EXPECT_EQ(table.rows[0][0], "2027-01-05T09:00:00.000+00:00");
    // Looks through the whole row, so the test does not depend on the position of the column.
    EXPECT_NE(std::find(table.rows[0].begin(), table.rows[0].end(), "granted"),
              table.rows[0].end());
}

TEST_F(TrailSearch, AHostileCardIsOneValueAndComesBackAsItWas) {
    // Decoded, the value must match the stored card as a whole, and the table must hold the same
    // characters with nothing escaped.
    const auto found = search("card=%3Cscript%3Ealert(1)%3C%2Fscript%3E&result=denied");
    ASSERT_TRUE(std::holds_alternative<console::SearchTable>(found));
    const auto& table = std::get<console::SearchTable>(found);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_NE(std::find(table.rows[0].begin(), table.rows[0].end(), "<script>alert(1)</script>"),
              table.rows[0].end());
}

TEST_F(TrailSearch, StopsAtTheRowLimitAndSaysSo) {
    // 3000 rows match, so 10 rows alone could be mistaken for the full answer; the truncated flag
    // tells the two apart.
    const auto found = search("door=door-3", 10);
    ASSERT_TRUE(std::holds_alternative<console::SearchTable>(found));
    EXPECT_EQ(std::get<console::SearchTable>(found).rows.size(), 10u);
    EXPECT_TRUE(std::get<console::SearchTable>(found).truncated);
}

// A question that runs past the reader's limit fails instead of holding the console.
TEST_F(TrailSearch, AQuestionPastTheTimeLimitFails) {
    // Opens its own reader because the limit is set on the reader, and search() makes a new one
    // for each call.
    auto opened = audit::TrailReader::open(directory_.database());
    ASSERT_TRUE(std::holds_alternative<audit::TrailReader>(opened));
    audit::TrailReader& reader = std::get<audit::TrailReader>(opened);
    auto request = console::read_search(console::parse_query("door=door-3"), testing::at());
    const auto& search_request = std::get<console::SearchRequest>(request);
    // Run first under the reader's initial limit, to show that the question itself can be
    // answered. The failure below is then due to the time limit, not to the query or to the row
    // limit, which 3000 rows do not reach.
    ASSERT_TRUE(std::holds_alternative<console::SearchTable>(
        console::run_search(reader, search_request, 10000)));
    reader.limit_each(std::chrono::milliseconds(0));
    const auto limited = console::run_search(reader, search_request, 10000);
    ASSERT_TRUE(std::holds_alternative<console::SearchError>(limited));
    // SQLite reports a statement that was stopped as interrupted, and that text must reach the
    // error.
    EXPECT_NE(std::get<console::SearchError>(limited).message.find("interrupt"), std::string::npos)
        << std::get<console::SearchError>(limited).message;
}

}  // namespace
}  // namespace ostiar
