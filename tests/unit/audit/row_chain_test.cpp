/*
 * Pins the byte encoding of an audit row and the hash chain built on it. Expected bytes are
 * assembled by hand from row_with and u64 and compared with encode_row, and the chain hash is
 * recomputed directly with OpenSSL's SHA256. Later, two chain_row calls share one ChainTail, so
 * that the second row's hash depends on the first, and the hex form of a hash is read back through
 * parse_hash_hex.
 */
#include "audit/row_chain.hpp"

#include <openssl/sha.h>

#include <string>

#include <gtest/gtest.h>

#include "audit/trail_fixture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;

RowFields row_with(std::vector<std::pair<Column, Value>> values) {
    RowFields fields;
    for (auto& [column, value] : values) {
        fields[column] = std::move(value);
    }
    return fields;
}

// Big-endian and eight bytes wide whatever the value: u64(7) is seven zero bytes, then 0x07. shift
// has to be signed, as the loop ends when it reaches -8.
std::string u64(std::uint64_t value) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return out;
}

// The documented encoding, written out by hand: a tool in another language reproduces it from
// the manual page, so it must not drift.
TEST(RowChain, EncodesEachColumnInTableOrderWithTagAndLength) {
    const RowFields fields = row_with({{Column::writer, std::string("host-a")},
                                       {Column::seq, std::int64_t{7}},
                                       {Column::card, std::string("")},
                                       {Column::hash, std::string("ignored")}});
    std::string expected;
    expected += '\x02' + u64(6) + "host-a";  // writer
    expected += '\x01' + u64(7);             // seq
    expected += std::string(3, '\x00');      // time, kind, dcu
    expected += '\x02' + u64(0);             // card: empty, not NULL
    // One zero byte for each remaining NULL column. Six columns are written above and hash is left
    // out, since a row's hash cannot cover itself; its "ignored" text must not show up.
    expected += std::string(kColumnCount - 1 - 6, '\x00');
    EXPECT_EQ(encode_row(fields), expected);

    const std::string previous(32, '\x11');
    const std::string input = previous + expected;
    ChainHash digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    ChainHash origin;
    origin.fill(0x11);
    EXPECT_EQ(chain_hash(origin, fields), digest);
}

// Rows that a plain concatenation would confuse encode apart.
TEST(RowChain, DifferentRowsNeverEncodeAlike) {
    // The first two rows both join to "abc", but the length of dcu differs, 2 against 1. Empty
    // text has a tag and a length where NULL is a lone zero byte, and 5 and "5" differ in their
    // tag.
    const std::vector<RowFields> rows = {
        row_with({{Column::dcu, std::string("ab")}, {Column::card, std::string("c")}}),
        row_with({{Column::dcu, std::string("a")}, {Column::card, std::string("bc")}}),
        row_with({{Column::dcu, std::string("")}}),
        row_with({}),
        row_with({{Column::event_code, std::int64_t{5}}}),
        row_with({{Column::event_code, std::string("5")}}),
        row_with({{Column::event_code, std::int64_t{-1}}}),
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            EXPECT_NE(encode_row(rows[i]), encode_row(rows[j])) << i << " and " << j;
        }
    }
}

TEST(RowChain, ChainsEachRowToTheOneBefore) {
    ChainTail tail;
    RowFields first = to_fields(testing::decision("AA", "door-1", true));
    // Copied before chaining, so that second starts without the writer, seq and hash that
    // chain_row sets in first.
    RowFields second = first;
    chain_row(first, "host-a", tail);
    const ChainTail after_first = tail;
    chain_row(second, "host-a", tail);

    EXPECT_EQ(first[Column::seq], Value(std::int64_t{1}));
    EXPECT_EQ(second[Column::seq], Value(std::int64_t{2}));
    EXPECT_EQ(first.text(Column::writer), "host-a");
    EXPECT_EQ(after_first.hash, chain_hash(kChainOrigin, first));
    EXPECT_EQ(tail, (ChainTail{2, chain_hash(after_first.hash, second)}));
    EXPECT_EQ(second.text(Column::hash), hash_hex(tail.hash));
    // The same fields at another place of the chain hash differently.
    EXPECT_NE(first.text(Column::hash), second.text(Column::hash));
}

TEST(RowChain, HexReadsBackAndRefusesOtherText) {
    ChainHash hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        // From i = 29 the product passes 255 and is cut (261 becomes 5). Bytes under 0x10, such as
        // 0x09, check that hex keeps the leading zero.
        hash[i] = static_cast<std::uint8_t>(i * 9);
    }
    EXPECT_EQ(parse_hash_hex(hash_hex(hash)), hash);
    EXPECT_EQ(hash_hex(kChainOrigin), std::string(64, '0'));
    EXPECT_EQ(parse_hash_hex(std::string(63, '0')), std::nullopt);
    EXPECT_EQ(parse_hash_hex(std::string(64, 'A')), std::nullopt);
    // 64 characters long, so the final g alone is the reason to refuse.
    EXPECT_EQ(parse_hash_hex(std::string(62, '0') + "0g"), std::nullopt);
}

}  // namespace
}  // namespace ostiar
