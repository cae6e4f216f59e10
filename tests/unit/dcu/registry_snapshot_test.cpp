/*
 * Builds a registry on a fake clock and checks what take_snapshot copies out of it and in which
 * order. The order comes from the id list handed to SharedRegistry, which configuration_order
 * derives from the config; ids missing from that list come after it. Entries are read by position,
 * so the field checks depend on that order.
 */
#include "dcu/registry_snapshot.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;

std::vector<std::string> ids_of(const std::vector<DcuSnapshot>& entries) {
    std::vector<std::string> ids;
    for (const DcuSnapshot& entry : entries) {
        ids.push_back(entry.id);
    }
    return ids;
}

SharedRegistry shared_of(const SystemConfig& config, const Clock& clock,
                         std::vector<std::string> order) {
    // The receiver is destroyed when this function returns, so nothing sent through the registry
    // could be read. The tests here only set fields and copy them.
    auto [sender, receiver] = make_channel<Notification>();
    return SharedRegistry(get_dcu_config(config, clock), std::move(sender),
                          master_only_snapshot({}), std::move(order));
}

TEST(RegistrySnapshot, FollowsTheConfigurationOrderAndCopiesEachEntry) {
    testing::FakeClock fake;
    SystemConfig config;
    config.global.dcu.door_timeout = 5;
    // A repeated id keeps its first place; the later entry's settings win.
    config.dcu_list = {{"z", 1}, {"a", std::nullopt}, {"m", 2}, {"a", 3}, {"b", std::nullopt}};
    EXPECT_EQ(configuration_order(config), (std::vector<std::string>{"z", "a", "m", "b"}));
    SharedRegistry shared = shared_of(config, fake.clock(), configuration_order(config));
    shared.registry.at("m").dcu_status = OnlineStatus::Up;
    shared.registry.at("m").last_address = SocketAddressV4{{10, 0, 0, 5}, 4242};
    shared.registry.at("m").certificate_expiry = fake.utc_now + std::chrono::hours(24);

    const std::vector<DcuSnapshot> entries = take_snapshot(shared);
    EXPECT_EQ(ids_of(entries), (std::vector<std::string>{"z", "a", "m", "b"}));
    // Position 1 is "a", listed first without a timeout and later with 3, so 3 wins; position 3 is
    // "b", which has none and falls back to the global 5.
    EXPECT_EQ(entries[1].door_timeout, 3);
    EXPECT_EQ(entries[3].door_timeout, 5);
    EXPECT_EQ(entries[2].status, OnlineStatus::Up);
    EXPECT_EQ(entries[2].last_address, (SocketAddressV4{{10, 0, 0, 5}, 4242}));
    // Nothing here sets last_seen. The fake clock has not moved since the registry was built, so
    // the copied times equal its current ones.
    EXPECT_EQ(entries[2].last_seen, fake.utc_now);
    EXPECT_EQ(entries[2].last_seen_monotonic, fake.monotonic_now);
    EXPECT_EQ(entries[0].last_address, std::nullopt);
    EXPECT_EQ(entries[2].certificate_expiry, fake.utc_now + std::chrono::hours(24));
    EXPECT_EQ(entries[0].certificate_expiry, std::nullopt);
    EXPECT_TRUE(shared.mutex.try_lock()) << "the mutex is held only while copying";
    shared.mutex.unlock();
}

TEST(RegistrySnapshot, EntriesOutsideTheOrderFollowById) {
    testing::FakeClock fake;
    SystemConfig config;
    config.dcu_list = {{"d", std::nullopt}, {"c", std::nullopt}, {"b", std::nullopt}};
    SharedRegistry without_order = shared_of(config, fake.clock(), {});
    EXPECT_EQ(ids_of(take_snapshot(without_order)), (std::vector<std::string>{"b", "c", "d"}));
    // "c" is listed twice but appears once, "gone" has no entry and is skipped, and the unlisted
    // "b" and "d" follow.
    SharedRegistry partial_order = shared_of(config, fake.clock(), {"c", "gone", "c"});
    EXPECT_EQ(ids_of(take_snapshot(partial_order)), (std::vector<std::string>{"c", "b", "d"}));
}

}  // namespace
}  // namespace ostiar
