/*
 * Turns a refused client's address into the number a keyed limiter counts by, and passes that
 * limiter's verdict on.
 */
#include "net/admission/refusal_rate_limit.hpp"

#include "core/socket_address.hpp"

namespace ostiar::net {

RefusalRateLimit::RefusalRateLimit(std::chrono::nanoseconds interval, std::size_t capacity)
    : limit_(interval, capacity) {}

RefusalVerdict RefusalRateLimit::refused(const std::optional<Address>& address,
                                         core::MonotonicTime now) {
    // Stays empty when the address could not be read; the limiter still gets the event, without a
    // key.
    std::optional<std::uint32_t> key;
    if (address) {
        key = core::ipv4_number(*address);
    }
    const core::RateVerdict verdict = limit_.event(key, now);
    return {
        .log = verdict.log, .left_out = verdict.left_out, .other_addresses = verdict.other_keys};
}

}  // namespace ostiar::net
