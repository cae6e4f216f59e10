/*
 * Checks the SQL built from an audit filter in two ways: as text with its parameter list, and by
 * running it against a small SQLite trail. The text checks look for filter values that leaked into
 * the statement. For the runs, the suite writes one chained trail before its first case; each case
 * then opens its own reader on that file and collects the card column. The cases only read the
 * shared trail, so their order does not matter.
 */
#include "audit/audit_query.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/sqlite_store.hpp"
#include "audit/trail_fixture.hpp"
#include "audit/trail_reader.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;
using testing::at;

// Counts numbered placeholders such as ?1 or ?12 by walking the regex matches. A number used twice
// counts twice, so a query that reused a placeholder would show more marks than parameters.
std::size_t marks_in(const std::string& sql) {
    const std::regex mark(R"(\?[0-9]+)");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(sql.begin(), sql.end(), mark), std::sregex_iterator()));
}

// What an operator may type reaches SQLite only as a bound value.
TEST(AuditQuery, EveryValueIsABoundParameter) {
    const std::string hostile = "X' OR '1'='1";
    const AuditFilter filter{.card = hostile,
                             .dcu = "door\"; DROP TABLE audit_trail; --",
                             .since = at(),
                             .until = at(24h),
                             .decision = DecisionFilter::denied};
    for (const SqlQuery& query : {listing_query(filter), downtime_query(filter)}) {
        EXPECT_EQ(query.text.find("OR '1'"), std::string::npos) << query.text;
        EXPECT_EQ(query.text.find("DROP"), std::string::npos) << query.text;
        // The times are bound as text that starts with 2027, so the year in the statement would
        // mean a time was pasted in.
        EXPECT_EQ(query.text.find("2027"), std::string::npos) << query.text;
        EXPECT_EQ(marks_in(query.text), query.parameters.size()) << query.text;
    }
    const SqlQuery listing = listing_query(filter);
    // Comparing whole vectors fixes the order too: row kind, card, door, since, until, then
    // decision.
    EXPECT_EQ(listing.parameters,
              (std::vector<Value>{std::string("decision"), hostile, *filter.dcu,
                                  std::string("2027-01-05T08:00:00.000Z"),
                                  std::string("2027-01-06T08:00:00.000Z"), std::string("denied")}));
}

// The filters against a real trail: each case names the cards it must find, in time order.
struct FilterCase {
    std::string name;
    AuditFilter filter;
    std::vector<std::string> cards;
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing case with it.
void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << c.name;
}

class AuditQueryCases : public ::testing::TestWithParam<FilterCase> {
  protected:
    // Runs once, before the first case. The store is owned by a local and is destroyed on return,
    // before a reader opens the file; the directory stays until the suite is torn down.
    static void SetUpTestSuite() {
        directory_ = new testing::TrailDirectory;
        auto opened = open_sqlite_store(directory_->database());
        auto& store = *std::get<std::unique_ptr<AuditStore>>(opened);
        const std::vector<Row> rows = {
            testing::decision("A", "door-1", true, at(0h)),
            testing::decision("B", "door-1", false, at(1h)),
            testing::decision("A", "door-2", true, at(2h)),
            DcuEventRecord{.time = at(3h), .dcu = "door-1", .event = 7, .card = "A"},
            testing::decision("A", "door-1", false, at(25h)),
            testing::decision("X' OR '1'='1", "door-1", true, at(26h)),
        };
        // The same tail goes through each chain_row call, so rows must be chained in the order
        // they are appended.
        ChainTail tail;
        std::vector<RowFields> fields;
        for (const Row& row : rows) {
            fields.push_back(to_fields(row));
            chain_row(fields.back(), "host-a", tail);
        }
        ASSERT_TRUE(std::holds_alternative<std::size_t>(store.append(fields)));
    }
    static void TearDownTestSuite() { delete directory_; }

    static testing::TrailDirectory* directory_;
};

testing::TrailDirectory* AuditQueryCases::directory_ = nullptr;

TEST_P(AuditQueryCases, FindsExactlyTheMatchingRows) {
    auto reader = TrailReader::open(directory_->database());
    ASSERT_TRUE(std::holds_alternative<TrailReader>(reader));
    std::vector<std::string> found;
    const auto error = std::get<TrailReader>(reader).each(
        listing_query(GetParam().filter),
        [&](const RowFields& row) { found.emplace_back(row.text(Column::card)); });
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(found, GetParam().cards);
}

// Worked from the rows above: card A has decisions at door-1 at 0h and 25h, and an until of 24h
// leaves the first. From 1h to 25h, B at 1h and A at 2h remain, as the row at exactly 25h is cut
// off. The event at 3h is in neither result, because a filter that names no listing yields
// decisions.
INSTANTIATE_TEST_SUITE_P(
    Filters, AuditQueryCases,
    ::testing::Values(
        FilterCase{"every decision", {}, {"A", "B", "A", "A", "X' OR '1'='1"}},
        FilterCase{"one card at one door on one day",
                   {.card = "A", .dcu = "door-1", .since = at(), .until = at(24h)},
                   {"A"}},
        FilterCase{
            "since is inclusive, until exclusive", {.since = at(1h), .until = at(25h)}, {"B", "A"}},
        FilterCase{"denied only", {.decision = DecisionFilter::denied}, {"B", "A"}},
        FilterCase{"a quote in the card matches only that card",
                   {.card = "X' OR '1'='1"},
                   {"X' OR '1'='1"}},
        FilterCase{"events", {.listing = Listing::events}, {"A"}},
        FilterCase{"events of another door", {.listing = Listing::events, .dcu = "door-2"}, {}}));

TEST(AuditQuery, ListingsShowTheirOwnColumns) {
    const auto decisions = listed_columns(Listing::decisions);
    EXPECT_NE(std::find(decisions.begin(), decisions.end(), Column::reason), decisions.end());
    const auto events = listed_columns(Listing::events);
    EXPECT_NE(std::find(events.begin(), events.end(), Column::event_code), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), Column::result), events.end());
}

}  // namespace
}  // namespace ostiar
