#include "audit/audit_query.hpp"

#include <array>

#include <fmt/format.h>

#include "audit/sqlite_schema.hpp"
#include "audit/utc_text.hpp"

namespace ostiar::audit {

namespace {

constexpr std::array kDecisionColumns{Column::time,   Column::dcu,     Column::card,
                                      Column::result, Column::reason,  Column::holder,
                                      Column::source, Column::protocol};
constexpr std::array kEventColumns{Column::time, Column::dcu,      Column::event_code,
                                   Column::card, Column::dcu_time, Column::source};

// Collects the conditions and their parameters side by side, so a mark and its value cannot
// drift apart.
struct Conditions {
    std::vector<std::string> parts;
    std::vector<Value> parameters;

    void add(std::string_view column, std::string_view op, Value value) {
        parameters.push_back(std::move(value));
        parts.push_back(fmt::format("{} {} ?{}", column, op, parameters.size()));
    }

    std::string where() const {
        return parts.empty() ? std::string() : fmt::format(" WHERE {}", fmt::join(parts, " AND "));
    }
};

}  // namespace

std::span<const Column> listed_columns(Listing listing) {
    if (listing == Listing::events) {
        return kEventColumns;
    }
    return kDecisionColumns;
}

SqlQuery listing_query(const AuditFilter& filter) {
    // Without statistics SQLite cannot tell the indexes apart; a unary + keeps a column from
    // choosing one, so the card's index serves a card (far more selective than a door), then
    // the door's, and the kind's only a question that names neither.
    Conditions conditions;
    const std::string kind(filter.listing == Listing::events ? "event" : "decision");
    conditions.add(filter.card || filter.dcu ? "+kind" : "kind", "=", kind);
    if (filter.card) {
        conditions.add("card", "=", *filter.card);
    }
    if (filter.dcu) {
        conditions.add(filter.card ? "+dcu" : "dcu", "=", *filter.dcu);
    }
    if (filter.since) {
        conditions.add("time", ">=", utc_text(*filter.since));
    }
    if (filter.until) {
        conditions.add("time", "<", utc_text(*filter.until));
    }
    if (filter.decision) {
        conditions.add(
            "result", "=",
            std::string(*filter.decision == DecisionFilter::granted ? "granted" : "denied"));
    }
    return {fmt::format("SELECT {} FROM {}{} ORDER BY time, writer, seq", column_list(),
                        kTrailTable, conditions.where()),
            std::move(conditions.parameters)};
}

SqlQuery downtime_query(const AuditFilter& filter) {
    Conditions conditions;
    if (filter.dcu) {
        conditions.parameters.push_back(*filter.dcu);
        conditions.parts.push_back(fmt::format(
            "(kind = 'lifecycle' OR (kind = 'dcu' AND dcu = ?{}))", conditions.parameters.size()));
    } else {
        conditions.parts.push_back("kind IN ('dcu', 'lifecycle')");
    }
    if (filter.until) {
        conditions.add("time", "<", utc_text(*filter.until));
    }
    return {fmt::format("SELECT {} FROM {}{} ORDER BY time, writer, seq", column_list(),
                        kTrailTable, conditions.where()),
            std::move(conditions.parameters)};
}

}  // namespace ostiar::audit
