/*
 * Walks the rows writer by writer in seq order, recomputing each hash from the stored hash of the
 * row before. A new writer restarts the walk at its anchor, or at seq 1 and the chain origin if it
 * has none. A fault does not end the walk; finish moves the report out, so it comes once, after
 * the last row.
 */
#include "audit/chain_verify.hpp"

#include <fmt/format.h>

namespace ostiar::audit {

void ChainVerifier::fault(std::int64_t seq, std::string what) {
    ++report_.fault_count;
    // Faults past the limit are still counted, so fault_count can exceed the length of the list.
    if (report_.faults.size() < kMaxListedFaults) {
        report_.faults.push_back({writer_, seq, std::move(what)});
    }
}

void ChainVerifier::check(const RowFields& row) {
    const std::string writer(row.text(Column::writer));
    const std::int64_t seq = row.number(Column::seq).value_or(0);
    if (!in_writer_ || writer != writer_) {
        const auto anchor = anchors_.find(writer);
        const ChainAnchor start = anchor != anchors_.end() ? anchor->second : ChainAnchor{};
        writer_ = writer;
        in_writer_ = true;
        expected_seq_ = start.first_seq;
        previous_ = start.previous;
        report_.writers.push_back({writer, 0, {}});
    }
    WriterSummary& summary = report_.writers.back();
    ++summary.rows;

    const auto stored = parse_hash_hex(row.text(Column::hash));
    bool checkable = true;
    if (seq < expected_seq_) {
        fault(seq, expected_seq_ == 1 || seq < 1
                       ? fmt::format("row {} is out of its chain's order", seq)
                       : fmt::format("row {} is before the chain's start ({}) or repeated", seq,
                                     expected_seq_));
        checkable = false;
    } else if (seq > expected_seq_) {
        // With 5 expected, seq 6 reports row 5 missing and seq 9 reports rows 5 to 8.
        fault(seq,
              seq == expected_seq_ + 1
                  ? fmt::format("row {} is missing (deleted)", expected_seq_)
                  : fmt::format("rows {} to {} are missing (deleted)", expected_seq_, seq - 1));
        // The row after a gap is chained to a row that is gone: it starts the chain anew.
        checkable = false;
    }
    if (!stored) {
        fault(seq, fmt::format("row {} has no valid hash", seq));
    } else if (checkable && previous_ && chain_hash(*previous_, row) != *stored) {
        fault(seq, fmt::format("row {} does not match its hash: it was changed, or inserted", seq));
    }
    // A row without a valid hash leaves the next one nothing to be checked against.
    previous_ = stored;
    // Never moves back: after row 7, a repeated row 5 leaves 8 expected, so row 8 is not taken for
    // a gap.
    if (seq >= expected_seq_) {
        expected_seq_ = seq + 1;
    }
    summary.last = {seq, stored.value_or(kChainOrigin)};
}

ChainReport ChainVerifier::finish() {
    return std::move(report_);
}

}  // namespace ostiar::audit
