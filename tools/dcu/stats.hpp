// Counters and latency histograms of a load run. Each event loop thread fills its own Stats, and
// they are merged once at the end, so recording takes no lock and allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "exchange.hpp"
#include "requests.hpp"

namespace ostiar::dcusim {

// Log-linear histogram of durations in nanoseconds: exact below 128 ns, then 64 buckets per
// power of two, i.e. within 1.6 % of the true value, up to hours.
class Histogram {
  public:
    void record(std::chrono::nanoseconds value);
    void merge(const Histogram& other);
    std::uint64_t count() const { return count_; }
    // The value below which the fraction q (0..1) of the recorded values lie; 0 when empty.
    std::chrono::nanoseconds quantile(double q) const;
    std::chrono::nanoseconds max() const { return std::chrono::nanoseconds(max_); }
    std::chrono::nanoseconds mean() const;

    static std::size_t bucket_of(std::uint64_t value);
    static std::uint64_t value_of(std::size_t bucket);

  private:
    static constexpr std::size_t linear = 128;
    static constexpr std::size_t per_octave = 64;
    static constexpr std::size_t buckets = linear + (64 - 7) * per_octave;

    std::array<std::uint64_t, buckets> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
    long double sum_ = 0;
};

struct Stats {
    std::uint64_t ok = 0;
    std::array<std::uint64_t, request_kinds> by_kind{};
    std::array<std::uint64_t, failure_kinds> failures{};
    std::map<int, std::uint64_t> statuses;  // responses with a status other than 200
    std::array<std::string, failure_kinds> first_message;
    std::uint64_t connections = 0;
    Histogram latency;    // every exchange that ended with a complete response
    Histogram handshake;  // TCP connect and TLS handshake of every connection

    std::uint64_t requests() const;
    std::uint64_t errors() const { return requests() - ok; }
    void record(const Exchange& exchange, std::chrono::nanoseconds took);
    void merge(const Stats& other);
};

}  // namespace ostiar::dcusim
