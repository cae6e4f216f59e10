// Verification of the stored chains: every row is recomputed from the one before it. A changed
// row, a row inserted in the middle, and a gap left by deleted rows are each found; rows cut off
// the end cannot be, as nothing follows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audit/row_chain.hpp"
#include "audit/row_fields.hpp"

namespace ostiar::audit {

// Where a writer's chain begins once pruning removed its oldest rows: the first kept row's seq
// and the hash that row was chained to (the last pruned row's).
struct ChainAnchor {
    std::int64_t first_seq = 1;
    ChainHash previous = kChainOrigin;
};

struct ChainFault {
    std::string writer;
    std::int64_t seq = 0;
    std::string what;
};

struct WriterSummary {
    std::string writer;
    std::int64_t rows = 0;
    ChainTail last;  // the newest row: note its hash elsewhere to see a rewritten chain later
};

struct ChainReport {
    std::vector<WriterSummary> writers;
    std::vector<ChainFault> faults;  // the first kMaxListedFaults
    std::size_t fault_count = 0;
};

class ChainVerifier {
  public:
    static constexpr std::size_t kMaxListedFaults = 100;

    explicit ChainVerifier(std::map<std::string, ChainAnchor> anchors)
        : anchors_(std::move(anchors)) {}

    // Rows ordered by writer, then seq.
    void check(const RowFields& row);
    ChainReport finish();

  private:
    void fault(std::int64_t seq, std::string what);

    std::map<std::string, ChainAnchor> anchors_;
    ChainReport report_;
    std::string writer_;
    bool in_writer_ = false;
    std::int64_t expected_seq_ = 1;
    std::optional<ChainHash> previous_ = kChainOrigin;
};

}  // namespace ostiar::audit
