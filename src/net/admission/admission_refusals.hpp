// The one reporter of refusal lines: the lines that tell of refused connections share one rate
// limit (refusal_rate_limit.hpp) under one lock, whichever thread refuses. (Each refusal is
// counted under the admission rule that made it: count_connection_refused.)
#pragma once

#include <optional>

#include "core/clock.hpp"
#include "net/admission/refusal_rate_limit.hpp"

namespace ostiar::net {

// The kinds of line, each limited on its own.
enum class RefusalLine {
    tls_client,          // a refused TLS client, per address and minute
    address_cap,         // an address over its cap: one line a minute in all
    identified_reserve,  // an unidentified address at the reserve: one line a minute in all
};

// Whether a line of `line` may be written now. `address` keys the limit of a TLS client; the
// other kinds share one bucket each, whatever the address.
RefusalVerdict refusal_line_due(RefusalLine line,
                                const std::optional<RefusalRateLimit::Address>& address,
                                core::MonotonicTime now);

}  // namespace ostiar::net
