/*
 * Checks how audit records become table columns, and the helpers whose text ends up there. Each
 * parameterised case gives a record and the columns it should fill; to_fields converts the record
 * and the test compares the whole column table, so a stray value fails as surely as a missing one.
 * Separate tests cover the file digests, the column table that the loop relies on, and the UTC
 * text form in both directions.
 */
#include "audit/row_fields.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/file_digest.hpp"
#include "audit/trail_fixture.hpp"
#include "audit/utc_text.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;
using testing::at;

struct FieldsCase {
    std::string name;
    Row row;
    std::vector<std::pair<Column, Value>> expected;  // every other column NULL
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in a
// failure, not a dump of the struct's bytes.
void PrintTo(const FieldsCase& c, std::ostream* out) {
    *out << c.name;
}

class RowFieldsCases : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(RowFieldsCases, StoresEachFactInItsColumnAsReadableText) {
    const FieldsCase& c = GetParam();
    const RowFields fields = to_fields(c.row);
    for (const ColumnInfo& column : columns) {
        // Stays NULL unless the case lists this column. No case lists writer, seq or hash, so
        // to_fields must leave these NULL; chain_row fills them in later.
        Value expected;
        for (const auto& [which, value] : c.expected) {
            if (which == column.column) {
                expected = value;
            }
        }
        EXPECT_EQ(fields[column.column], expected) << column.name;
    }
}

// Times count from 08:00:00 on the fixture's day, so at(1234ms) reads 08:00:01.234. The largest
// unsigned dcu_time, 2^64 - 1, does not fit a signed 64-bit column and is stored with the same
// bits, as -1; a cast back to unsigned restores it. Booleans become 0 or 1. Files follow the
// layout of sha256sum, digest, two spaces, name, with a newline between entries but none at the
// end. The last case leaves reason, files and serving at their defaults and expects NULL for them,
// not empty text.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, RowFieldsCases,
    ::testing::Values(FieldsCase{"granted with holder",
                                 testing::decision("04A1B2C3D4E5F6", "door-1", true, at(1234ms)),
                                 {{Column::time, std::string("2027-01-05T08:00:01.234Z")},
                                  {Column::kind, std::string("decision")},
                                  {Column::dcu, std::string("door-1")},
                                  {Column::card, std::string("04A1B2C3D4E5F6")},
                                  {Column::result, std::string("granted")},
                                  {Column::reason, std::string("group staff")},
                                  {Column::holder, std::string("Ann Smith")},
                                  {Column::source, std::string("10.0.0.5:40312")},
                                  {Column::protocol, std::string("HTTP/2")}}},
                      FieldsCase{"denied without holder keeps the holder NULL",
                                 testing::decision("DEADBEEF", "door-2", false),
                                 {{Column::time, std::string("2027-01-05T08:00:00.000Z")},
                                  {Column::kind, std::string("decision")},
                                  {Column::dcu, std::string("door-2")},
                                  {Column::card, std::string("DEADBEEF")},
                                  {Column::result, std::string("denied")},
                                  {Column::reason, std::string("unknown card")},
                                  {Column::source, std::string("10.0.0.5:40312")},
                                  {Column::protocol, std::string("HTTP/2")}}},
                      FieldsCase{"event, the DCU's time kept as sent",
                                 DcuEventRecord{.time = at(),
                                                .dcu = "door-1",
                                                .dcu_time = 18446744073709551615u,
                                                .event = 3,
                                                .card = "AB"},
                                 {{Column::time, std::string("2027-01-05T08:00:00.000Z")},
                                  {Column::kind, std::string("event")},
                                  {Column::dcu, std::string("door-1")},
                                  {Column::card, std::string("AB")},
                                  {Column::dcu_time, std::int64_t{-1}},
                                  {Column::event_code, std::int64_t{3}}}},
                      FieldsCase{"a standby host's flapping",
                                 DcuStateChange{.time = at(),
                                                .dcu = "door-9",
                                                .change = DcuChange::flapping_begins,
                                                .serving = false},
                                 {{Column::time, std::string("2027-01-05T08:00:00.000Z")},
                                  {Column::kind, std::string("dcu")},
                                  {Column::dcu, std::string("door-9")},
                                  {Column::result, std::string("flapping begins")},
                                  {Column::serving, std::int64_t{0}}}},
                      FieldsCase{"a refused reload with the files it read",
                                 Lifecycle{.time = at(),
                                           .action = LifecycleAction::reload,
                                           .applied = false,
                                           .reason = "cards.csv line 4: duplicate card",
                                           .files = {{"ostiar_conf.toml", std::string(64, 'a')},
                                                     {"cards.csv", std::string(64, 'b')}},
                                           .serving = true},
                                 {{Column::time, std::string("2027-01-05T08:00:00.000Z")},
                                  {Column::kind, std::string("lifecycle")},
                                  {Column::result, std::string("refused")},
                                  {Column::reason, std::string("cards.csv line 4: duplicate card")},
                                  {Column::serving, std::int64_t{1}},
                                  {Column::action, std::string("reload")},
                                  {Column::files, std::string(64, 'a') + "  ostiar_conf.toml\n" +
                                                      std::string(64, 'b') + "  cards.csv"}}},
                      FieldsCase{"standing by",
                                 Lifecycle{.time = at(), .action = LifecycleAction::standing_by},
                                 {{Column::time, std::string("2027-01-05T08:00:00.000Z")},
                                  {Column::kind, std::string("lifecycle")},
                                  {Column::result, std::string("applied")},
                                  {Column::action, std::string("standing by")}}}));

// The digests sha256sum prints for the same bytes (FIPS 180-2's examples).
TEST(FileDigest, IsTheContentsSha256InLowercaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The digest covers the second argument, the contents; the file name does not enter it.
    EXPECT_EQ(digest_of("cards.csv", "abc").sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ColumnTable, IsInEnumOrderAndNamesAreUnique) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Holds the table to the enum: the entry at index i describes the column numbered i, so a
        // column's numeric value can serve as its index. Inserting or moving a column in one place
        // but not the other fails here.
        EXPECT_EQ(static_cast<std::size_t>(columns[i].column), i);
        for (std::size_t j = i + 1; j < columns.size(); ++j) {
            EXPECT_NE(columns[i].name, columns[j].name) << i << " and " << j;
        }
    }
}

TEST(UtcText, IsFixedWidthToTheMillisecondAndReadsBack) {
    // 08:59:59.999999. Rounding would carry through every field to 09:00:00.000; the cut also
    // means that reading the text back loses the 999 microseconds.
    const core::UtcTime time = at(59min + 59s + 999ms) + 999us;
    EXPECT_EQ(utc_text(time), "2027-01-05T08:59:59.999Z");  // cut, not rounded up
    EXPECT_EQ(parse_utc_text(utc_text(time)), at(59min + 59s + 999ms));
    // One millisecond before the epoch must fall on the previous day. Division that truncates
    // toward zero would pick 1970-01-01 and leave a negative time of day.
    EXPECT_EQ(utc_text(core::UtcTime(-1ms)), "1969-12-31T23:59:59.999Z");
    // Fixed width makes this hold: "09" sorts before "10", while a bare "9" would sort after it.
    // Pruning takes its cutoff as such text, so a change of width or padding would affect which
    // rows count as old.
    EXPECT_LT(utc_text(at(9s)), utc_text(at(10s)));  // text order is time order
}

TEST(UtcText, RefusesOtherForms) {
    // In turn: no milliseconds, a space for the T, a day February lacks, hour 24, a plus sign for
    // the Z, the letter O for a zero, and no text. Several have the full 24 characters, so a check
    // of the length alone would let them through.
    for (const char* text :
         {"2027-01-05T08:00:00Z", "2027-01-05 08:00:00.000Z", "2027-02-30T08:00:00.000Z",
          "2027-01-05T24:00:00.000Z", "2027-01-05T08:00:00.000+", "2O27-01-05T08:00:00.000Z", ""}) {
        EXPECT_EQ(parse_utc_text(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace ostiar
