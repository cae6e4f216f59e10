#include "audit/chain_verify.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/trail_fixture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;

// Ten chained rows of one writer, as stored.
std::vector<RowFields> chain_of(std::string_view writer, int count) {
    std::vector<RowFields> rows;
    ChainTail tail;
    for (int i = 0; i < count; ++i) {
        RowFields row = to_fields(testing::decision("CARD" + std::to_string(i), "door-1",
                                                    i % 2 == 0, testing::at(i * 1s)));
        chain_row(row, writer, tail);
        rows.push_back(std::move(row));
    }
    return rows;
}

ChainReport verify(const std::vector<RowFields>& rows,
                   std::map<std::string, ChainAnchor> anchors = {}) {
    ChainVerifier verifier(std::move(anchors));
    for (const RowFields& row : rows) {
        verifier.check(row);
    }
    return verifier.finish();
}

std::vector<std::string> faults_of(const ChainReport& report) {
    std::vector<std::string> texts;
    for (const ChainFault& fault : report.faults) {
        texts.push_back(fault.writer + " " + fault.what);
    }
    return texts;
}

struct TamperCase {
    std::string name;
    std::function<void(std::vector<RowFields>&)> tamper;
    std::vector<std::string> faults;
};

void PrintTo(const TamperCase& c, std::ostream* out) {
    *out << c.name;
}

class ChainTampering : public ::testing::TestWithParam<TamperCase> {};

TEST_P(ChainTampering, IsFoundAtTheRowItTouched) {
    std::vector<RowFields> rows = chain_of("host-a", 10);
    GetParam().tamper(rows);
    EXPECT_EQ(faults_of(verify(rows)), GetParam().faults);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTampering,
    ::testing::Values(
        TamperCase{"untouched", [](auto&) {}, {}},
        TamperCase{"a decision changed",
                   [](auto& rows) { rows[4][Column::result] = std::string("denied"); },
                   {"host-a row 5 does not match its hash: it was changed, or inserted"}},
        TamperCase{"a column emptied to NULL",
                   [](auto& rows) { rows[0][Column::holder] = Value(); },
                   {"host-a row 1 does not match its hash: it was changed, or inserted"}},
        TamperCase{"a row deleted",
                   [](auto& rows) { rows.erase(rows.begin() + 3); },
                   {"host-a row 4 is missing (deleted)"}},
        TamperCase{"the first rows deleted",
                   [](auto& rows) { rows.erase(rows.begin(), rows.begin() + 2); },
                   {"host-a rows 1 to 2 are missing (deleted)"}},
        TamperCase{"a row inserted and the rest renumbered",
                   [](auto& rows) {
                       RowFields forged = rows[5];
                       forged[Column::card] = std::string("FORGED");
                       rows.insert(rows.begin() + 5, forged);
                       for (std::size_t i = 5; i < rows.size(); ++i) {
                           rows[i][Column::seq] = static_cast<std::int64_t>(i + 1);
                       }
                       rows.resize(7);  // the faults of the first two rows show the rest
                   },
                   {"host-a row 6 does not match its hash: it was changed, or inserted",
                    "host-a row 7 does not match its hash: it was changed, or inserted"}},
        TamperCase{"a hash replaced by text",
                   [](auto& rows) { rows[2][Column::hash] = std::string("x"); },
                   {"host-a row 3 has no valid hash"}},
        // Beyond the last row nothing can tell: the chain is found intact.
        TamperCase{"the newest rows cut off", [](auto& rows) { rows.resize(7); }, {}}));

TEST(ChainVerify, ChecksEachWriterFromItsOwnStart) {
    std::vector<RowFields> rows = chain_of("host-a", 3);
    const std::vector<RowFields> other = chain_of("host-b", 4);
    rows.insert(rows.end(), other.begin(), other.end());
    const ChainReport report = verify(rows);
    EXPECT_EQ(faults_of(report), std::vector<std::string>{});
    ASSERT_EQ(report.writers.size(), 2u);
    EXPECT_EQ(report.writers[1].writer, "host-b");
    EXPECT_EQ(report.writers[1].rows, 4);
    EXPECT_EQ(report.writers[1].last.seq, 4);
    EXPECT_EQ(hash_hex(report.writers[1].last.hash), other.back().text(Column::hash));
}

// Pruning removes the oldest rows and records the hash the first kept row is chained to.
TEST(ChainVerify, APrunedChainVerifiesFromItsAnchor) {
    std::vector<RowFields> rows = chain_of("host-a", 10);
    const ChainAnchor anchor{5, *parse_hash_hex(rows[3].text(Column::hash))};
    rows.erase(rows.begin(), rows.begin() + 4);
    EXPECT_EQ(faults_of(verify(rows, {{"host-a", anchor}})), std::vector<std::string>{});

    rows[0][Column::reason] = std::string("changed");
    EXPECT_EQ(faults_of(verify(rows, {{"host-a", anchor}})),
              std::vector<std::string>{
                  "host-a row 5 does not match its hash: it was changed, or inserted"});
}

TEST(ChainVerify, ListsAFewFaultsAndCountsThemAll) {
    std::vector<RowFields> rows = chain_of("host-a", 150);
    for (RowFields& row : rows) {
        row[Column::card] = std::string("changed");
    }
    const ChainReport report = verify(rows);
    EXPECT_EQ(report.fault_count, 150u);
    EXPECT_EQ(report.faults.size(), ChainVerifier::kMaxListedFaults);
}

}  // namespace
}  // namespace ostiar
