/*
 * Checks that StateSince remembers when each door entered its present state. Each call to note
 * passes the current doors and a time, and returns one time per door in the order given.
 */
#include "console/state_since.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace std::chrono_literals;
using dcu::OnlineStatus;

dcu::DcuSnapshot door_in(const char* id, OnlineStatus status) {
    dcu::DcuSnapshot entry;
    entry.id = id;
    entry.status = status;
    return entry;
}

TEST(StateSince, KeepsTheTimeUntilTheStateChanges) {
    const core::UtcTime start(std::chrono::seconds(1'799'136'000));
    console::StateSince since;
    EXPECT_EQ(since.note({door_in("a", OnlineStatus::NotSeen), door_in("b", OnlineStatus::NotSeen)},
                         start),
              (std::vector<core::UtcTime>{start, start}));
    // Only the first door changed, so its time moves to this call and the other keeps its own.
    EXPECT_EQ(since.note({door_in("a", OnlineStatus::Up), door_in("b", OnlineStatus::NotSeen)},
                         start + 2s),
              (std::vector<core::UtcTime>{start + 2s, start}));
    EXPECT_EQ(
        since.note({door_in("a", OnlineStatus::Up), door_in("b", OnlineStatus::Down)}, start + 4s),
        (std::vector<core::UtcTime>{start + 2s, start + 4s}));
    // A door a reload removed and a later one added again starts anew.
    since.note({door_in("a", OnlineStatus::Up)}, start + 6s);
    // The order is reversed here: a keeps start + 2s because it is found by id, while b was
    // missing from the call before and starts again.
    EXPECT_EQ(
        since.note({door_in("b", OnlineStatus::Down), door_in("a", OnlineStatus::Up)}, start + 8s),
        (std::vector<core::UtcTime>{start + 8s, start + 2s}));
}

}  // namespace
}  // namespace ostiar
