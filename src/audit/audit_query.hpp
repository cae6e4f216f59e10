// The tool's questions as SQL: every value the user gave is a bound parameter, never part of the
// statement's text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audit/row_fields.hpp"
#include "core/clock.hpp"

namespace ostiar::audit {

enum class Listing { decisions, events };
enum class DecisionFilter { granted, denied };

struct AuditFilter {
    Listing listing = Listing::decisions;
    std::optional<std::string> card;
    std::optional<std::string> dcu;
    std::optional<core::UtcTime> since;  // from this time on
    std::optional<core::UtcTime> until;  // before this time
    std::optional<DecisionFilter> decision;
};

struct SqlQuery {
    std::string text;
    std::vector<Value> parameters;  // bound to ?1, ?2, ... in order
};

// The columns a listing shows, in order.
std::span<const Column> listed_columns(Listing listing);

// The rows of the listing that match, every column selected in table order, oldest first.
SqlQuery listing_query(const AuditFilter& filter);

// What --downtime reads: every DCU state change (of the filter's DCU only, when it names one)
// and every lifecycle row before the filter's end, oldest first, since a DCU may have gone down
// long before the period began.
SqlQuery downtime_query(const AuditFilter& filter);

}  // namespace ostiar::audit
