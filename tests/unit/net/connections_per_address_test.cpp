#include "net/admission/admission_ledger.hpp"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

constexpr std::uint32_t nat = 0x0a000001;    // 10.0.0.1
constexpr std::uint32_t other = 0x0a000002;  // 10.0.0.2

// A table whose only limit is `cap` connections per address.
AdmissionTable table_with_address_cap(std::size_t cap) {
    AdmissionTable table;
    for (std::size_t i = 0; i < admission_rules.size(); ++i) {
        table.rows[i] = {admission_rules[i], std::numeric_limits<std::uint64_t>::max()};
    }
    table.rows[static_cast<std::size_t>(AdmissionRule::address_cap)].limit = cap;
    return table;
}

TEST(ConnectionsPerAddress, AnAddressAtItsCapIsRefusedOthersAreNot) {
    auto counter = AdmissionLedger::make(table_with_address_cap(2));
    auto first = counter->claim(nat);
    auto second = counter->claim(nat);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(counter->claim(nat));
    EXPECT_EQ(counter->open(nat), 2u);  // the refusal took nothing
    EXPECT_TRUE(counter->claim(other));

    // A closed connection makes room again; a moved claim is released once, by its last holder.
    {
        auto moved = std::move(first);
        EXPECT_EQ(counter->open(nat), 2u);
    }
    EXPECT_EQ(counter->open(nat), 1u);
    EXPECT_TRUE(counter->claim(nat));
    second = AdmissionLedger::Claim();
    EXPECT_EQ(counter->open(nat), 0u);
}

TEST(ConnectionsPerAddress, TheTotalCountsGrantedClaimsOfEveryAddress) {
    auto counter = AdmissionLedger::make(table_with_address_cap(1));
    auto a = counter->claim(nat);
    auto b = counter->claim(other);
    EXPECT_FALSE(counter->claim(nat));
    EXPECT_EQ(counter->open_total(), 2u);  // the refusal took nothing
    a = AdmissionLedger::Claim();
    EXPECT_EQ(counter->open_total(), 1u);
    b = AdmissionLedger::Claim();
    EXPECT_EQ(counter->open_total(), 0u);
}

TEST(ConnectionsPerAddress, ClaimsReleasedOnManyThreadsLeaveNothingCounted) {
    constexpr std::size_t per_thread = 5000;
    auto counter = AdmissionLedger::make(table_with_address_cap(4 * per_thread));
    std::vector<AdmissionLedger::Claim> claims;
    for (std::size_t i = 0; i < 4 * per_thread; ++i) {
        claims.push_back(counter->claim(nat));
    }
    ASSERT_FALSE(counter->claim(nat));
    // Connections end on their workers' threads while the accept thread claims.
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < 4; ++t) {
        workers.emplace_back([&claims, t] {
            for (std::size_t i = t * per_thread; i < (t + 1) * per_thread; ++i) {
                claims[i] = AdmissionLedger::Claim();
            }
        });
    }
    std::size_t granted = 0;
    for (std::size_t i = 0; i < per_thread; ++i) {
        granted += counter->claim(other) ? 1 : 0;  // released at once
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(granted, per_thread);
    EXPECT_EQ(counter->open(nat), 0u);
    EXPECT_EQ(counter->open_total(), 0u);
    EXPECT_EQ(counter->open(other), 0u);
}

TEST(ConnectionsPerAddress, DefaultIsAQuarterOfWhatTheProcessCanHold) {
    struct Case {
        std::size_t descriptors;
        std::size_t connections;  // 25600 per worker
        std::size_t cap;
    };
    const Case cases[] = {
        {1024, 2 * 25600, 256},       // systemd's default soft limit, not raised
        {262144, 2 * 25600, 12800},   // the unit's limit, two workers: connections bound it
        {262144, 16 * 25600, 65536},  // sixteen workers: descriptors bound it
        {3, 25600, 1},                // never zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_connections_per_address(c.descriptors, c.connections), c.cap)
            << c.descriptors << " descriptors, " << c.connections << " connections";
    }
}

}  // namespace
}  // namespace ostiar::net
