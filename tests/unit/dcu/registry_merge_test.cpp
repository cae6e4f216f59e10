/*
 * Checks how a reloaded configuration is merged into a running DCU registry. A DCU that stays
 * takes its new configuration but keeps its live state, such as status, last contact, address and
 * certificate expiry; a new one starts as not seen, and one no longer configured disappears. The
 * table cases call merge_registry directly and compare the result with copies taken before it. The
 * last test goes through apply_registry_replacement, which also swaps the policy and the order of
 * the DCUs.
 */
#include "dcu/registry_merge.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "registry_config.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;
using namespace std::chrono_literals;

using testing::config_with;

struct MergeCase {
    std::string name;
    std::vector<DcuConfig> before;
    std::uint16_t global_before;
    std::vector<DcuConfig> after;
    std::uint16_t global_after;
    // In the order added, removed, changed: "all at once" gains one DCU, loses two and alters one,
    // so it expects {1, 2, 1}.
    RegistryChanges expected;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

class RegistryMerge : public ::testing::TestWithParam<MergeCase> {};

// Every DCU of the running registry has been heard from before the reload: what a kept one
// carries over is then told apart from what a freshly built one starts with.
TEST_P(RegistryMerge, KeepsTheStateOfStayingDcusAndCountsTheChanges) {
    const MergeCase& c = GetParam();
    testing::FakeClock fake;
    DcuRegistry running = get_dcu_config(config_with(c.before, c.global_before), fake.clock());
    std::uint8_t octet = 1;
    for (auto& [id, info] : running) {
        // The clock moves on for every DCU, and the octet differs too, so state carried over to
        // the wrong id would show up.
        fake.advance(1s);
        record_heartbeat(info, fake.clock());
        info.certificate_expiry = UtcTime(std::chrono::seconds(1'780'000'000 + octet));
        // The octet is raised only here, after the expiry above has used it, so both values of one
        // DCU share the same number.
        info.last_address = SocketAddressV4{{10, 0, 0, octet++}, 4000};
    }
    // The merge rewrites the running registry, so the state it should preserve has to be copied
    // first.
    const DcuRegistry before = running;
    // Sets the new registry's build time well apart from the heartbeats above.
    fake.advance(1h);
    DcuRegistry fresh = get_dcu_config(config_with(c.after, c.global_after), fake.clock());
    // The checks read this copy and so do not depend on what the merge leaves in fresh.
    const DcuRegistry built = fresh;

    EXPECT_EQ(merge_registry(running, fresh), c.expected);

    ASSERT_EQ(running.size(), built.size()) << "exactly the new configuration's DCUs";
    for (const auto& [id, info] : running) {
        // at() throws for an id outside the new configuration. Together with the equal sizes
        // checked above, this proves that both registries hold the same ids.
        const DcuInfo& expected_config = built.at(id);
        EXPECT_EQ(info.dcu_config, expected_config.dcu_config) << id << ": the new configuration";
        const auto old = before.find(id);
        // A DCU that stayed is measured against its state before the merge, a new one against what
        // get_dcu_config built for it.
        const DcuInfo& state = old == before.end() ? expected_config : old->second;
        EXPECT_EQ(info.dcu_status, state.dcu_status) << id;
        EXPECT_EQ(info.last_seen, state.last_seen) << id;
        EXPECT_EQ(info.last_seen_monotonic, state.last_seen_monotonic) << id;
        EXPECT_EQ(info.last_address, state.last_address) << id;
        EXPECT_EQ(info.certificate_expiry, state.certificate_expiry) << id;
        if (old == before.end()) {
            EXPECT_EQ(info.dcu_status, OnlineStatus::NotSeen) << id << " is new";
        }
    }
}

// In the global timeout case, a and c go from 5 to 6 while b keeps its own 7, hence two changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryMerge,
    ::testing::Values(
        MergeCase{"unchanged",
                  {{"a", std::nullopt}, {"b", 7}},
                  5,
                  {{"b", 7}, {"a", std::nullopt}},
                  5,
                  {0, 0, 0}},
        MergeCase{
            "one added", {{"a", std::nullopt}}, 5, {{"a", std::nullopt}, {"n", 2}}, 5, {1, 0, 0}},
        MergeCase{
            "one removed", {{"a", std::nullopt}, {"b", 7}}, 5, {{"a", std::nullopt}}, 5, {0, 1, 0}},
        MergeCase{"own door timeout changed",
                  {{"a", 3}, {"b", 7}},
                  5,
                  {{"a", 4}, {"b", 7}},
                  5,
                  {0, 0, 1}},
        // The global timeout reaches only the DCUs without their own.
        MergeCase{"global door timeout changed",
                  {{"a", std::nullopt}, {"b", 7}, {"c", std::nullopt}},
                  5,
                  {{"a", std::nullopt}, {"b", 7}, {"c", std::nullopt}},
                  6,
                  {0, 0, 2}},
        // Resolved values are compared: an own timeout equal to the old global one is no change.
        MergeCase{"own timeout equal to the old global",
                  {{"a", std::nullopt}},
                  5,
                  {{"a", 5}},
                  9,
                  {0, 0, 0}},
        MergeCase{"all at once",
                  {{"kept", 1}, {"changed", 1}, {"gone-1", 1}, {"gone-2", 1}},
                  5,
                  {{"new", 1}, {"changed", 2}, {"kept", 1}},
                  5,
                  {1, 2, 1}},
        MergeCase{"ids differ only in case", {{"door-1", 1}}, 5, {{"Door-1", 1}}, 5, {1, 1, 0}},
        MergeCase{"from empty", {}, 5, {{"a", 1}, {"b", 1}}, 5, {2, 0, 0}},
        MergeCase{"to empty", {{"a", 1}, {"b", 1}}, 5, {}, 5, {0, 2, 0}}),
    [](const ::testing::TestParamInfo<MergeCase>& param_info) {
        // GoogleTest allows only letters, digits and underscores here, so "one added" becomes
        // one_added. Names must still differ after this, as duplicates are refused.
        std::string name;
        for (char ch : param_info.param.name) {
            // The cast is needed because isalnum is undefined for negative char values.
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(RegistryReplacement, SwapsRegistryPolicyAndOrderUnderTheLock) {
    testing::FakeClock fake;
    auto [sender, receiver] = make_channel<Notification>();
    // Watches the old policy without keeping it alive, so that its release can be seen below.
    std::weak_ptr<const access::AccessPolicy> old_policy;
    // Building inside a lambda leaves no local owner of the old policy behind; one would keep it
    // from expiring.
    auto shared = [&] {
        access::PolicySnapshot policy =
            master_only_snapshot(std::vector<std::string>{"card-1", "card-2"});
        old_policy = policy;
        return std::make_unique<SharedRegistry>(
            get_dcu_config(config_with({{"a", 1}, {"b", 1}}), fake.clock()), std::move(sender),
            std::move(policy), std::vector<std::string>{"a", "b"});
    }();
    // Marks a as Up, which a freshly built entry would not be, so the check below proves that its
    // state was kept.
    record_heartbeat(shared->registry.at("a"), fake.clock());
    const access::PolicySnapshot new_policy =
        master_only_snapshot(std::vector<std::string>{"card-2", "card-3"});

    const RegistryChanges changes = apply_registry_replacement(
        *shared,
        {get_dcu_config(config_with({{"c", 1}, {"a", 2}}), fake.clock()), new_policy, {"c", "a"}});

    // c is added, b removed, and a changes its door timeout from 1 to 2.
    EXPECT_EQ(changes, (RegistryChanges{1, 1, 1}));
    EXPECT_EQ(shared->registry.at("a").dcu_status, OnlineStatus::Up);
    EXPECT_EQ(shared->registry.at("a").dcu_config.door_timeout, 2);
    EXPECT_FALSE(shared->registry.contains("b"));
    EXPECT_EQ(shared->policy, new_policy) << "the new snapshot itself, not a copy";
    EXPECT_TRUE(old_policy.expired()) << "the old one is freed with the replacement";
    EXPECT_EQ(shared->order, (std::vector<std::string>{"c", "a"}));
    EXPECT_TRUE(shared->mutex.try_lock()) << "the mutex is released";
    // The successful try_lock took the mutex, so it has to be released before the registry is
    // destroyed.
    shared->mutex.unlock();
}

}  // namespace
}  // namespace ostiar
