/*
 * Spending only subtracts from one of two independent byte budgets; next_read then refills both
 * and judges them together. Cost not yet spent when it is called goes unseen until the next call.
 */
#include "net/http/header_decoding_budget.hpp"

#include <algorithm>

namespace ostiar::net {

namespace {

// The cast keeps the comparison signed: an overdrawn balance of -1 would otherwise convert to a
// huge unsigned number and count as full.
bool full(const ByteBudget& budget, const ByteBudgetLimits& limits) {
    return budget.available >= static_cast<std::int64_t>(limits.burst);
}

}  // namespace

HeaderDecodingBudget full_header_decoding_budget(const HeaderDecodingLimits& limits,
                                                 ByteBudget::Clock::time_point now) {
    return HeaderDecodingBudget{full_byte_budget(limits.received_bytes, now),
                                full_byte_budget(limits.decoded_bytes, now), std::nullopt};
}

void spend_received_bytes(HeaderDecodingBudget& budget, std::uint64_t bytes) {
    spend(budget.received_bytes, bytes);
}

void spend_decoded_bytes(HeaderDecodingBudget& budget, std::uint64_t bytes) {
    spend(budget.decoded_bytes, bytes);
}

ReadVerdict next_read(HeaderDecodingBudget& budget, const HeaderDecodingLimits& limits,
                      ByteBudget::Clock::time_point now) {
    refill(budget.received_bytes, limits.received_bytes, now);
    refill(budget.decoded_bytes, limits.decoded_bytes, now);
    // Merely getting back to zero leaves over_since set, so short recoveries between overruns do
    // not restart the grace.
    if (full(budget.received_bytes, limits.received_bytes) &&
        full(budget.decoded_bytes, limits.decoded_bytes)) {
        budget.over_since.reset();
    }
    // The slower budget decides: owing 500 and 200 bytes, both at 1000 per second, gives 0.5 s.
    const auto wait = std::max(time_to_recover(budget.received_bytes, limits.received_bytes),
                               time_to_recover(budget.decoded_bytes, limits.decoded_bytes));
    if (wait == std::chrono::nanoseconds(0)) {
        return ReadVerdict{};
    }
    if (!budget.over_since) {
        budget.over_since = now;
    }
    // Reached only while a budget is below zero; a zero grace cuts off at the first overrun.
    if (now - *budget.over_since >= limits.over_budget_grace) {
        return ReadVerdict{NextRead::cut_off, std::chrono::nanoseconds(0)};
    }
    return ReadVerdict{NextRead::later, wait};
}

}  // namespace ostiar::net
