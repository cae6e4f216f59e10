#include "net/admission/refusal_rate_limit.hpp"

#include <cassert>

#include "core/socket_address.hpp"

namespace ostiar::net {

namespace {

std::uint32_t key_of(const RefusalRateLimit::Address& address) {
    return core::ipv4_number(address);
}

}  // namespace

RefusalRateLimit::RefusalRateLimit(std::chrono::nanoseconds interval, std::size_t capacity)
    : interval_(interval), capacity_(capacity) {
    assert(interval_.count() > 0 && capacity_ > 0);
}

RefusalVerdict RefusalRateLimit::count(Bucket& bucket, core::MonotonicTime now) const {
    if (now - bucket.last_line < interval_) {
        ++bucket.left_out;
        return {};
    }
    const RefusalVerdict verdict{.log = true, .left_out = bucket.left_out};
    bucket = {now, 0};
    return verdict;
}

void RefusalRateLimit::drop_quiet_entries(core::MonotonicTime now) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (now - entry->second.last_line < interval_) {
            ++entry;
            continue;
        }
        // Its next refusal would be logged at once anyway; what it left out is told by the
        // shared bucket's next line instead.
        if (entry->second.left_out > 0) {
            if (!others_) {
                others_ = Bucket{now - interval_, 0};
            }
            others_->left_out += entry->second.left_out;
        }
        entry = entries_.erase(entry);
    }
}

RefusalVerdict RefusalRateLimit::refused(const std::optional<Address>& address,
                                         core::MonotonicTime now) {
    if (address) {
        const std::uint32_t key = key_of(*address);
        if (auto found = entries_.find(key); found != entries_.end()) {
            return count(found->second, now);
        }
        if (entries_.size() == capacity_) {
            drop_quiet_entries(now);
        }
        if (entries_.size() < capacity_) {
            entries_.emplace(key, Bucket{now, 0});
            assert(entries_.size() <= capacity_);
            // Room again: the shared bucket's untold count, once its minute is over, rides on
            // this line, so it is not held until the table is full again.
            if (others_ && others_->left_out > 0 && now - others_->last_line >= interval_) {
                const RefusalVerdict verdict{
                    .log = true, .left_out = others_->left_out, .other_addresses = true};
                others_ = Bucket{now, 0};
                return verdict;
            }
            return {.log = true};
        }
    }
    if (!others_) {
        others_ = Bucket{now, 0};
        return {.log = true, .other_addresses = true};
    }
    RefusalVerdict verdict = count(*others_, now);
    verdict.other_addresses = true;
    return verdict;
}

}  // namespace ostiar::net
