#include "net/admission/admission_refusals.hpp"

#include <array>
#include <mutex>

namespace ostiar::net {

namespace {

constexpr std::size_t line_kinds = 3;

// One table per kind of line for every thread, so that the limit holds per address whichever
// worker refuses. The lock covers one lookup; the line is made and written outside it.
std::mutex line_limits_mutex;
std::array<RefusalRateLimit, line_kinds> line_limits;  // guarded by line_limits_mutex

}  // namespace

RefusalVerdict refusal_line_due(RefusalLine line,
                                const std::optional<RefusalRateLimit::Address>& address,
                                core::MonotonicTime now) {
    const auto kind = static_cast<std::size_t>(line);
    // The accept thread's lines tell of a rule, not of an address: one bucket for all.
    const auto key = line == RefusalLine::tls_client ? address : std::nullopt;
    std::lock_guard lock(line_limits_mutex);
    return line_limits[kind].refused(key, now);
}

}  // namespace ostiar::net
