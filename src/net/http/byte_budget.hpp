// A token bucket of bytes: what a connection may still spend on work it makes the service do
// (decoding header lists), refilled at a steady rate up to a burst. Bytes are spent after the
// work is done, so the budget can go below zero; the owner then waits until it is back at zero.
// The time is the caller's, so the arithmetic is tested without a clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostiar::net {

struct ByteBudgetLimits {
    std::uint64_t per_second = 0;  // refill rate; more than zero
    std::uint64_t burst = 0;       // the most the budget holds
};

struct ByteBudget {
    using Clock = std::chrono::steady_clock;

    std::int64_t available = 0;    // below zero: spent ahead of the refill
    Clock::time_point refilled{};  // the refill has counted the time up to here
};

// A full budget, as a new connection gets.
ByteBudget full_byte_budget(const ByteBudgetLimits& limits, ByteBudget::Clock::time_point now);

// Adds what the time since the last refill has earned, up to the burst. Time too short to earn a
// whole byte is kept for the next refill, so frequent refills earn as much as rare ones.
void refill(ByteBudget& budget, const ByteBudgetLimits& limits, ByteBudget::Clock::time_point now);

void spend(ByteBudget& budget, std::uint64_t bytes);

// How long from the last refill until the budget is back at zero; zero when it is there already.
std::chrono::nanoseconds time_to_recover(const ByteBudget& budget, const ByteBudgetLimits& limits);

}  // namespace ostiar::net
