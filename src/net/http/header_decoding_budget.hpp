// What one HTTP/2 connection may make the service decode per second, in two budgets. Received
// bytes bound the headers decoded: one byte can be a whole header (an indexed reference), and a
// header block is decoded to its end even when no header of it reaches the session (its stream was
// reset or refused), to keep the HPACK table in step. Decoded header bytes bound the work on the
// headers that do reach it. Past either budget reading waits until it has refilled; a connection
// that stays past a budget for the grace is cut off. The time is the caller's, so the rules are
// tested without a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/http/byte_budget.hpp"

namespace ostiar::net {

struct HeaderDecodingLimits {
    ByteBudgetLimits received_bytes;
    ByteBudgetLimits decoded_bytes;
    std::chrono::nanoseconds over_budget_grace{0};
};

struct HeaderDecodingBudget {
    ByteBudget received_bytes;
    ByteBudget decoded_bytes;
    // When the connection first had to wait since both budgets were last full: a client that
    // keeps up with the rate never gets them full again.
    std::optional<ByteBudget::Clock::time_point> over_since;
};

enum class NextRead {
    now,      // within both budgets
    later,    // past one: wait, then ask again
    cut_off,  // past one for the grace: end the connection
};

struct ReadVerdict {
    NextRead next = NextRead::now;
    std::chrono::nanoseconds wait{0};  // for later: until both budgets are back at zero
};

// Full budgets, as a new connection gets.
HeaderDecodingBudget full_header_decoding_budget(const HeaderDecodingLimits& limits,
                                                 ByteBudget::Clock::time_point now);

void spend_received_bytes(HeaderDecodingBudget& budget, std::uint64_t bytes);
void spend_decoded_bytes(HeaderDecodingBudget& budget, std::uint64_t bytes);

// Refills both budgets and tells whether the connection may be read from again.
ReadVerdict next_read(HeaderDecodingBudget& budget, const HeaderDecodingLimits& limits,
                      ByteBudget::Clock::time_point now);

}  // namespace ostiar::net
