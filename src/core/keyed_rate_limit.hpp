// How often one kind of line may reach the log per key (an address, a DCU id): the first at
// once, then at most one line per interval for that key, which tells how many it left out since
// the last. A flood so costs a line per key and interval, not one per event, and the table of
// keys stays bounded however many keys a flood brings.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/clock.hpp"

namespace ostiar::core {

struct RateVerdict {
    bool log = false;
    std::uint64_t left_out = 0;  // events of the same bucket not logged since its last line
    bool other_keys = false;     // the bucket shared by the keys the table has no room for
};

template <typename Key, typename Hash = std::hash<Key>>
class KeyedRateLimit {
  public:
    KeyedRateLimit(std::chrono::nanoseconds interval, std::size_t capacity)
        : interval_(interval), capacity_(capacity) {
        assert(interval_.count() > 0 && capacity_ > 0);
    }

    // One event of `key` (none: the key could not be read). When the table is full, keys whose
    // last line is an interval old are dropped first, their unreported counts going to the
    // shared bucket; a key that still finds no room, or none, is counted in that one bucket,
    // which is limited as one key is. The shared bucket's count is told by its next line, or by
    // the first line of a key that finds room after its interval.
    RateVerdict event(const std::optional<Key>& key, MonotonicTime now) {
        if (key) {
            if (auto found = entries_.find(*key); found != entries_.end()) {
                return count(found->second, now);
            }
            if (entries_.size() == capacity_) {
                drop_quiet_entries(now);
            }
            if (entries_.size() < capacity_) {
                entries_.emplace(*key, Bucket{now, 0});
                assert(entries_.size() <= capacity_);
                // Room again: the shared bucket's untold count, once its interval is over, rides
                // on this line, so it is not held until the table is full again.
                if (others_ && others_->left_out > 0 && now - others_->last_line >= interval_) {
                    const RateVerdict verdict{
                        .log = true, .left_out = others_->left_out, .other_keys = true};
                    others_ = Bucket{now, 0};
                    return verdict;
                }
                return {.log = true};
            }
        }
        if (!others_) {
            others_ = Bucket{now, 0};
            return {.log = true, .other_keys = true};
        }
        RateVerdict verdict = count(*others_, now);
        verdict.other_keys = true;
        return verdict;
    }

    std::size_t tracked() const { return entries_.size(); }

  private:
    struct Bucket {
        MonotonicTime last_line;
        std::uint64_t left_out = 0;
    };

    RateVerdict count(Bucket& bucket, MonotonicTime now) const {
        if (now - bucket.last_line < interval_) {
            ++bucket.left_out;
            return {};
        }
        const RateVerdict verdict{.log = true, .left_out = bucket.left_out};
        bucket = {now, 0};
        return verdict;
    }

    void drop_quiet_entries(MonotonicTime now) {
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (now - entry->second.last_line < interval_) {
                ++entry;
                continue;
            }
            // Its next event would be logged at once anyway; what it left out is told by the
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

    std::chrono::nanoseconds interval_;
    std::size_t capacity_;
    std::unordered_map<Key, Bucket, Hash> entries_;
    std::optional<Bucket> others_;
};

}  // namespace ostiar::core
