/*
 * Writes one warning for a refused TLS handshake when the switch is on and the rate limit grants a
 * line. The verdict that grants it also carries the number of lines left out, which the text
 * reports at its end.
 */
#include "net/refused_handshake_log.hpp"

#include <atomic>
#include <cassert>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log_text.hpp"
#include "net/admission/admission_refusals.hpp"

namespace ostiar::net {

namespace {

// Relaxed access is enough, since no other data is published through this flag.
std::atomic<bool> enabled{false};

}  // namespace

void set_log_refused_handshakes(bool on) {
    enabled.store(on, std::memory_order_relaxed);
}

bool log_refused_handshakes() {
    return enabled.load(std::memory_order_relaxed);
}

std::string refused_handshake_line(const HandshakeFailure& failure, const RefusalVerdict& verdict) {
    assert(verdict.log);
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "Refused TLS client {}: {}",
                   failure.peer_address ? failure.peer_address->to_string() : "(address unknown)",
                   core::LogText{failure.reason});
    if (failure.common_name) {
        fmt::format_to(std::back_inserter(out), ", CN \"{}\"", core::LogText{*failure.common_name});
    }
    // With left_out at 3 the line ends in "(3 more from other addresses since)" or "(3 more
    // since)"; at 0 nothing is added.
    if (verdict.left_out > 0 && verdict.other_addresses) {
        fmt::format_to(std::back_inserter(out), " ({} more from other addresses since)",
                       verdict.left_out);
    } else if (verdict.left_out > 0) {
        fmt::format_to(std::back_inserter(out), " ({} more since)", verdict.left_out);
    }
    return fmt::to_string(out);
}

void log_refused_handshake(const HandshakeFailure& failure, core::MonotonicTime now) {
    // Comes first, so that the rate limit is not asked while the switch is off.
    if (!log_refused_handshakes()) {
        return;
    }
    // Stays empty when the peer's address is unknown; the verdict is asked for all the same.
    std::optional<RefusalRateLimit::Address> address;
    if (failure.peer_address) {
        address = failure.peer_address->octets;
    }
    const RefusalVerdict verdict = refusal_line_due(RefusalLine::tls_client, address, now);
    if (verdict.log) {
        spdlog::warn("{}", refused_handshake_line(failure, verdict));
    }
}

}  // namespace ostiar::net
