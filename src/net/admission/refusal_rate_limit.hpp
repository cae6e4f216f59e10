// How often a refused TLS client may reach the log: the first refusal from an address at once,
// then at most one line per minute for that address, which tells how many it left out since the
// last. A flood of refused handshakes so costs a line per address and minute, not one per attempt.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "core/keyed_rate_limit.hpp"

namespace ostiar::net {

struct RefusalVerdict {
    bool log = false;
    std::uint64_t left_out = 0;    // refusals of the same bucket not logged since its last line
    bool other_addresses = false;  // the bucket shared by the addresses the table has no room for
};

class RefusalRateLimit {
  public:
    using Address = std::array<std::uint8_t, 4>;

    static constexpr std::chrono::seconds default_interval{60};
    // Some 64 KiB: enough for every DCU of an installation and a good many strangers.
    static constexpr std::size_t default_capacity = 1024;

    explicit RefusalRateLimit(std::chrono::nanoseconds interval = default_interval,
                              std::size_t capacity = default_capacity);

    // One refusal from `address` (none: the peer's address could not be read), limited as
    // core::KeyedRateLimit says.
    RefusalVerdict refused(const std::optional<Address>& address, core::MonotonicTime now);

    std::size_t tracked() const { return limit_.tracked(); }

  private:
    core::KeyedRateLimit<std::uint32_t> limit_;
};

}  // namespace ostiar::net
