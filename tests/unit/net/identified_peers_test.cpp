/*
 * Covers how peers that have identified themselves are remembered by IPv4 address, and how much
 * capacity is reserved for them. The set is bounded and forgets in order of first insertion.
 * remember_if_identified connects it to responses: it adds an address only when the response is
 * marked as identified and a peer is known.
 */
#include "net/admission/identified_peers.hpp"
#include "net/http/identified_response.hpp"

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

struct ReserveCase {
    std::size_t capacity;
    std::size_t reserve;
};

// Worked through: 1024 / 8 = 128 and 100 / 8 = 12, rounded down. For 16 an eighth is 2, raised to
// 8; for 10 that 8 is cut to half, 5; for 1 the half is 0, so nothing is reserved.
TEST(IdentifiedReserve, IsAnEighthAtLeastEightAtMostHalf) {
    for (const ReserveCase c : {ReserveCase{0, 0}, ReserveCase{1, 0}, ReserveCase{10, 5},
                                ReserveCase{16, 8}, ReserveCase{64, 8}, ReserveCase{100, 12},
                                ReserveCase{1024, 128}, ReserveCase{262144, 32768}}) {
        EXPECT_EQ(identified_reserve(c.capacity), c.reserve) << c.capacity;
    }
}

constexpr std::uint32_t first = 0x0a000001;   // 10.0.0.1
constexpr std::uint32_t second = 0x0a000002;  // 10.0.0.2
constexpr std::uint32_t third = 0x0a000003;   // 10.0.0.3

TEST(IdentifiedPeers, PastItsBoundTheFirstRememberedIsForgotten) {
    IdentifiedPeers peers(2);
    EXPECT_FALSE(peers.contains(first));
    peers.remember(first);
    peers.remember(second);
    peers.remember(first);  // already there: no second entry, no new place in the order
    EXPECT_EQ(peers.size(), 2u);
    // Seeing first again did not renew it, so it is still the oldest and makes room; an order by
    // latest use would have dropped second instead.
    peers.remember(third);
    EXPECT_EQ(peers.size(), 2u);
    EXPECT_FALSE(peers.contains(first));
    EXPECT_TRUE(peers.contains(second));
    EXPECT_TRUE(peers.contains(third));
}

TEST(IdentifiedPeers, OnlyAnIdentifiedAnswerWithAPeerIsRemembered) {
    const core::SocketAddressV4 peer{{192, 0, 2, 77}, 40000};
    const std::uint32_t value = 0xc000024d;
    // The first octet is the highest byte: 192 is c0, 0 is 00, 2 is 02 and 77 is 4d. The lookups
    // below rely on this form.
    ASSERT_EQ(address_value(peer), value);
    IdentifiedPeers peers(identified_peers_bound);
    IdentifiedClients* clients = &peers;
    ASSERT_FALSE(peers.contains(value));

    HttpResponse refused{401, {}, std::nullopt};
    refused.close_connection = true;
    remember_if_identified(clients, refused, peer);
    EXPECT_FALSE(peers.contains(value));

    HttpResponse answered{200, "OK", std::nullopt};
    answered.identified_client = true;
    // Identified but without a peer address, so there is nothing to store.
    remember_if_identified(clients, answered, std::nullopt);
    EXPECT_FALSE(peers.contains(value));

    remember_if_identified(clients, answered, peer);
    EXPECT_TRUE(peers.contains(value));
}

}  // namespace
}  // namespace ostiar::net
