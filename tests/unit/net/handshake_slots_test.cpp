#include "net/handshake_slots.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

// Records which connections got a slot, in order; `gone` ones decline theirs.
struct Connections {
    std::vector<int> started;

    HandshakeSlots::Start connection(int id, bool gone = false) {
        return [this, id, gone] {
            if (gone) {
                return false;
            }
            started.push_back(id);
            return true;
        };
    }
};

TEST(HandshakeSlots, PastTheLimitConnectionsWaitAndTakeFreedSlotsInOrder) {
    HandshakeSlots slots(2);
    Connections log;
    for (int id = 1; id <= 4; ++id) {
        slots.acquire(log.connection(id));
    }
    EXPECT_EQ(log.started, (std::vector<int>{1, 2}));
    EXPECT_TRUE(slots.full());
    EXPECT_EQ(slots.waiting(), 2u);

    slots.release();
    EXPECT_EQ(log.started, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(slots.in_use(), 2u);  // the slot passed on

    slots.release();
    slots.release();
    EXPECT_EQ(slots.in_use(), 1u);
    EXPECT_FALSE(slots.full());
    slots.release();
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(log.started, (std::vector<int>{1, 2, 3, 4}));
}

TEST(HandshakeSlots, AConnectionGoneWhileWaitingPassesItsTurnOn) {
    HandshakeSlots slots(1);
    Connections log;
    slots.acquire(log.connection(1));
    slots.acquire(log.connection(2, true));
    slots.acquire(log.connection(3));
    slots.release();
    EXPECT_EQ(log.started, (std::vector<int>{1, 3}));
    EXPECT_EQ(slots.in_use(), 1u);
    EXPECT_EQ(slots.waiting(), 0u);
}

TEST(HandshakeSlots, ASlotNobodyTakesIsFreed) {
    HandshakeSlots slots(1);
    Connections log;
    slots.acquire(log.connection(1, true));  // gone before it started
    EXPECT_EQ(slots.in_use(), 0u);

    slots.acquire(log.connection(2));
    // Many connections that timed out while waiting: releasing walks them without recursing.
    for (int id = 0; id < 200000; ++id) {
        slots.acquire(log.connection(id, true));
    }
    slots.release();
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(slots.waiting(), 0u);
    EXPECT_EQ(log.started, (std::vector<int>{2}));
}

}  // namespace
}  // namespace ostiar::net
