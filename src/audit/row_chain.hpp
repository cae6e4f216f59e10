// The chain that makes the trail tamper-evident: each row's hash is SHA-256 over the hash of the
// row before it in its writer's chain and the canonical encoding of the row's other columns. A
// row changed, inserted or deleted after it was written no longer fits the rows around it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audit/row_fields.hpp"

namespace ostiar::audit {

using ChainHash = std::array<std::uint8_t, 32>;

// What the first row of a chain is chained to.
inline constexpr ChainHash kChainOrigin{};

// Every column but the hash, in table order, each as a tag byte (0 NULL, 1 integer, 2 text)
// followed by the integer's 8 bytes big-endian, or the text's length as 8 bytes big-endian and
// its bytes. No two different rows encode alike, whatever their texts hold.
std::string encode_row(const RowFields& fields);

ChainHash sha256(std::string_view bytes);
// SHA-256 over `previous` and the row's encoding.
ChainHash chain_hash(const ChainHash& previous, const RowFields& fields);

std::string hash_hex(const ChainHash& hash);
std::optional<ChainHash> parse_hash_hex(std::string_view hex);

// Where a writer's chain ends: its last row's seq and hash (0 and the origin when it has none).
struct ChainTail {
    std::int64_t seq = 0;
    ChainHash hash = kChainOrigin;

    bool operator==(const ChainTail&) const = default;
};

// Fills the row's writer, seq and hash as the next row after `tail`, and moves `tail` on.
void chain_row(RowFields& fields, std::string_view writer, ChainTail& tail);

}  // namespace ostiar::audit
