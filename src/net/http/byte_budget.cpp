#include "net/http/byte_budget.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace ostiar::net {

namespace {

constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
// The products below stay within 64 bits while the shortfall stays under this (many GiB).
constexpr std::uint64_t max_shortfall =
    std::numeric_limits<std::uint64_t>::max() / nanoseconds_per_second;

}  // namespace

ByteBudget full_byte_budget(const ByteBudgetLimits& limits, ByteBudget::Clock::time_point now) {
    assert(limits.per_second > 0);
    assert(limits.burst <= max_shortfall / 2);
    return ByteBudget{static_cast<std::int64_t>(limits.burst), now};
}

void refill(ByteBudget& budget, const ByteBudgetLimits& limits, ByteBudget::Clock::time_point now) {
    assert(limits.per_second > 0);
    const auto burst = static_cast<std::int64_t>(limits.burst);
    if (budget.available >= burst || now <= budget.refilled) {
        budget.refilled = std::max(budget.refilled, now);
        return;
    }
    const auto shortfall = static_cast<std::uint64_t>(burst - budget.available);
    assert(shortfall <= max_shortfall);
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - budget.refilled).count());
    // Past the time to fill up, the budget is full; below it, elapsed * rate < shortfall * 1e9.
    if (elapsed >= shortfall * nanoseconds_per_second / limits.per_second) {
        budget.available = burst;
        budget.refilled = now;
        return;
    }
    const std::uint64_t earned = elapsed * limits.per_second / nanoseconds_per_second;
    budget.available += static_cast<std::int64_t>(earned);
    budget.refilled +=
        std::chrono::nanoseconds(earned * nanoseconds_per_second / limits.per_second);
}

void spend(ByteBudget& budget, std::uint64_t bytes) {
    assert(bytes <= max_shortfall);
    budget.available -= static_cast<std::int64_t>(bytes);
}

std::chrono::nanoseconds time_to_recover(const ByteBudget& budget, const ByteBudgetLimits& limits) {
    assert(limits.per_second > 0);
    if (budget.available >= 0) {
        return std::chrono::nanoseconds(0);
    }
    const auto owed = static_cast<std::uint64_t>(-budget.available);
    assert(owed <= max_shortfall);
    // Rounded up: at that time the refill has earned every byte owed.
    return std::chrono::nanoseconds((owed * nanoseconds_per_second + limits.per_second - 1) /
                                    limits.per_second);
}

}  // namespace ostiar::net
