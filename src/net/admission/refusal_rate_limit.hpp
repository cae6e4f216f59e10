// How often a refused TLS client may reach the log: the first refusal from an address at once,
// then at most one line per minute for that address, which tells how many it left out since the
// last. A flood of refused handshakes so costs a line per address and minute, not one per attempt.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/clock.hpp"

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

    // One refusal from `address` (none: the peer's address could not be read). When the table
    // is full, addresses whose last line is an interval old are dropped first, their unreported
    // counts going to the shared bucket; an address that still finds no room, or none, is
    // counted in that one bucket, which is limited as one address is. So memory stays bounded
    // and so do the lines, however many addresses a flood comes from. The shared bucket's count
    // is told by its next line, or by the first line of an address that finds room after its
    // minute.
    RefusalVerdict refused(const std::optional<Address>& address, core::MonotonicTime now);

    std::size_t tracked() const { return entries_.size(); }

  private:
    struct Bucket {
        core::MonotonicTime last_line;
        std::uint64_t left_out = 0;
    };

    RefusalVerdict count(Bucket& bucket, core::MonotonicTime now) const;
    void drop_quiet_entries(core::MonotonicTime now);

    std::chrono::nanoseconds interval_;
    std::size_t capacity_;
    std::unordered_map<std::uint32_t, Bucket> entries_;
    std::optional<Bucket> others_;
};

}  // namespace ostiar::net
