/*
 * Reads where pruned chains start, then feeds the trail's rows in one pass to a ChainVerifier that
 * already holds those starts. A query that fails ends the work with its error instead of a report.
 */
#include "audit/trail_verify.hpp"

#include <fmt/format.h>

#include "audit/sqlite_schema.hpp"

namespace ostiar::audit {

StoreResult<std::map<std::string, ChainAnchor>> read_anchors(const EachRow& each) {
    std::map<std::string, ChainAnchor> found;
    // The callback has no way to stop the query, so a bad row is only noted here and the whole
    // result refused afterwards; a partial map would leave a chain without its start.
    std::optional<std::string> broken;
    const auto error =
        each({fmt::format("SELECT writer, first_seq, previous_hash FROM {}", kChainStartTable), {}},
             [&](const RowFields& row) {
                 // The three columns land in the first three places of the row.
                 const auto* writer = std::get_if<std::string>(&row.values[0]);
                 const auto* first = std::get_if<std::int64_t>(&row.values[1]);
                 const auto* hex = std::get_if<std::string>(&row.values[2]);
                 const auto hash = hex != nullptr ? parse_hash_hex(*hex) : std::nullopt;
                 if (writer == nullptr || first == nullptr || !hash) {
                     broken = "a chain's start after pruning is not a writer, seq and hash";
                     return;
                 }
                 found[*writer] = {*first, *hash};
             });
    // A failed query is reported ahead of a bad row. An empty table is no error and gives an empty
    // map.
    if (error) {
        return *error;
    }
    if (broken) {
        return StoreError{StoreErrorKind::failed, *broken};
    }
    return found;
}

StoreResult<ChainReport> verify_trail(const EachRow& each) {
    auto starts = read_anchors(each);
    if (auto* error = std::get_if<StoreError>(&starts)) {
        return *error;
    }
    ChainVerifier verifier(std::move(std::get<0>(starts)));
    if (auto error =
            each({select_chain_sql(), {}}, [&](const RowFields& row) { verifier.check(row); })) {
        return *error;
    }
    return verifier.finish();
}

}  // namespace ostiar::audit
