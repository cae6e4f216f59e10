/*
 * Sorts durations into log-linear buckets and counts the outcomes of exchanges. Stats::record
 * files each finished exchange under its kind and result and passes its duration to the latency
 * histogram, while merge adds one set of figures to another. Quantiles are read back from the
 * bucket counts, so they are approximate, whereas the maximum and the sum behind the mean are kept
 * apart from the buckets.
 */
#include "stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ostiar::dcusim {

std::size_t Histogram::bucket_of(std::uint64_t value) {
    if (value < linear) {
        return static_cast<std::size_t>(value);
    }
    // value lies in [2^msb, 2^(msb+1)); keep its top 7 bits: 64 steps per octave.
    auto msb = static_cast<unsigned>(std::bit_width(value) - 1);
    // For 1000, msb is 9, shift 3 and top 125, so the bucket is 128 + 2 * 64 + 61 = 317, covering
    // 1000 to 1007. value_of(317) returns the middle, 1004.
    unsigned shift = msb - 6;
    auto top = static_cast<std::size_t>(value >> shift);  // 64..127
    return linear + (shift - 1) * per_octave + (top - per_octave);
}

std::uint64_t Histogram::value_of(std::size_t bucket) {
    if (bucket < linear) {
        return bucket;
    }
    std::size_t shift = (bucket - linear) / per_octave + 1;
    std::uint64_t top = (bucket - linear) % per_octave + per_octave;
    // The middle of the bucket.
    return (top << shift) + ((std::uint64_t{1} << shift) >> 1);
}

void Histogram::record(std::chrono::nanoseconds value) {
    // A negative duration counts as 0; cast directly, it would become a huge value and spoil max_.
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0));
    ++counts_[bucket_of(ns)];
    ++count_;
    max_ = std::max(max_, ns);
    sum_ += static_cast<long double>(ns);
}

void Histogram::merge(const Histogram& other) {
    for (std::size_t i = 0; i < buckets; ++i) {
        counts_[i] += other.counts_[i];
    }
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
    sum_ += other.sum_;
}

std::chrono::nanoseconds Histogram::quantile(double q) const {
    if (count_ == 0) {
        return std::chrono::nanoseconds(0);
    }
    // The rank is the position among the sorted values, rounded up: q 0.99 of 250 values gives
    // 247.5 and so 248. The clamp makes q = 0 mean the first value.
    auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
    rank = std::clamp<std::uint64_t>(rank, 1, count_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets; ++i) {
        seen += counts_[i];
        if (seen >= rank) {
            // A bucket's middle can lie above the largest value recorded in it.
            return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(value_of(i), max_)));
        }
    }
    return max();
}

std::chrono::nanoseconds Histogram::mean() const {
    if (count_ == 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::llround(sum_ / static_cast<long double>(count_))));
}

std::uint64_t Stats::requests() const {
    std::uint64_t total = ok;
    // record() counts successes in ok and never in failures, so the sum can start at slot 1.
    for (std::size_t i = 1; i < failure_kinds; ++i) {
        total += failures[i];
    }
    return total;
}

void Stats::record(const Exchange& exchange, std::chrono::nanoseconds took) {
    ++by_kind[static_cast<std::size_t>(exchange.request->kind)];
    // These three outcomes are the ones with a complete response; timing the others would mix
    // broken exchanges into the latency.
    if (exchange.failure == Failure::none || exchange.failure == Failure::http_status ||
        exchange.failure == Failure::body) {
        latency.record(took);
    }
    if (exchange.failure == Failure::none) {
        ++ok;
        return;
    }
    auto index = static_cast<std::size_t>(exchange.failure);
    ++failures[index];
    if (exchange.failure == Failure::http_status) {
        ++statuses[exchange.status];
    }
    if (first_message[index].empty()) {
        first_message[index] = exchange.message;
    }
}

void Stats::merge(const Stats& other) {
    ok += other.ok;
    for (std::size_t i = 0; i < request_kinds; ++i) {
        by_kind[i] += other.by_kind[i];
    }
    for (std::size_t i = 0; i < failure_kinds; ++i) {
        failures[i] += other.failures[i];
        // An existing message wins, so the order of merging decides which one is kept.
        if (first_message[i].empty()) {
            first_message[i] = other.first_message[i];
        }
    }
    for (const auto& [status, count] : other.statuses) {
        statuses[status] += count;
    }
    connections += other.connections;
    latency.merge(other.latency);
    handshake.merge(other.handshake);
}

}  // namespace ostiar::dcusim
