#include "net/admission/admission_ledger.hpp"

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

constexpr std::uint32_t stranger = 0x0a000001;  // 10.0.0.1
constexpr std::uint32_t door = 0x0a000002;      // 10.0.0.2, where a DCU has identified

// 16 connections in all (8 kept for identified addresses), 4 per address.
AdmissionTable small_table() {
    ServerSettings settings;
    settings.workers = 1;
    settings.max_connections_per_worker = 16;
    settings.max_connections_per_address = 4;
    return admission_table(settings, 1024);
}

TEST(AdmissionLedger, ARefusedClaimNamesItsRuleAndCountsNothing) {
    IdentifiedPeers identified(8);
    identified.remember(door);
    auto ledger = AdmissionLedger::make(small_table(), &identified);
    std::vector<AdmissionLedger::Claim> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(ledger->claim(stranger));
        ASSERT_TRUE(held.back());
    }
    auto over_cap = ledger->claim(stranger);
    EXPECT_FALSE(over_cap);
    EXPECT_EQ(over_cap.refused_by(), AdmissionRule::address_cap);
    EXPECT_EQ(ledger->open(stranger), 4u);
    EXPECT_EQ(ledger->open_total(), 4u);

    for (std::uint32_t other = 0x0b000000; ledger->open_total() < 8; ++other) {
        held.push_back(ledger->claim(other));
    }
    // The reserve: only the identified address gets in, and a refusal there counts nothing.
    held.pop_back();
    auto last = ledger->claim(0x0c000000);
    ASSERT_TRUE(last);
    auto at_reserve = ledger->claim(0x0c000001);
    EXPECT_FALSE(at_reserve);
    EXPECT_EQ(at_reserve.refused_by(), AdmissionRule::identified_reserve);
    EXPECT_EQ(ledger->open(0x0c000001), 0u);
    EXPECT_EQ(ledger->open_total(), 8u);
    auto identified_one = ledger->claim(door);
    EXPECT_TRUE(identified_one);
    EXPECT_FALSE(identified_one.refused_by());
    EXPECT_EQ(ledger->open_total(), 9u);

    // Every release gives back what its claim took, and only that.
    held.clear();
    last = AdmissionLedger::Claim();
    identified_one = AdmissionLedger::Claim();
    EXPECT_EQ(ledger->open_total(), 0u);
    EXPECT_EQ(ledger->open(stranger), 0u);
    EXPECT_EQ(ledger->open(door), 0u);
}

TEST(AdmissionLedger, OneWaitIsWokenByTheNextReleaseOnce) {
    auto ledger = AdmissionLedger::make(small_table());
    int wakes = 0;
    ledger->on_release([&wakes] { ++wakes; });
    auto a = ledger->claim(stranger);
    auto b = ledger->claim(stranger);
    auto c = ledger->claim(stranger);
    a = AdmissionLedger::Claim();
    EXPECT_EQ(wakes, 0);  // nobody waited
    ledger->wait_for_release();
    b = AdmissionLedger::Claim();
    EXPECT_EQ(wakes, 1);
    c = AdmissionLedger::Claim();
    EXPECT_EQ(wakes, 1);  // the wait was used up
    ledger->wait_for_release();
    ledger->on_release(nullptr);  // what it reached has gone
    auto d = ledger->claim(door);
    d = AdmissionLedger::Claim();
    EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace ostiar::net
