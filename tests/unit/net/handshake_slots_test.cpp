#include "net/admission/handshake_slots.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeSlots::Clock;

constexpr std::uint32_t flooder = 0x7f000002, other = 0x7f000001;

// Connections as the slots see them, on a clock the test moves. Each records whether it got a
// slot and whether it was closed; `gone` ones decline their slot, `bytes` is what their handshake
// has read.
struct Fixture {
    Clock::time_point now{};
    HandshakeSlots slots;
    struct Connection {
        std::uint32_t address = other;
        bool gone = false;
        std::uint64_t bytes = 0;
        bool unread = false;
        bool started = false;
        bool closed = false;
        std::optional<HandshakeSlots::Id> id;
    };
    std::map<std::string, Connection> connections;
    std::vector<std::string> started;  // in the order they got a slot

    bool room = true;  // the worker has descriptors to spare for a line

    explicit Fixture(HandshakeSlots::Limits limits)
        : slots(
              limits, [this] { return now; }, [this] { return room; }) {}

    Connection& enter(const std::string& name, std::uint32_t address = other, bool gone = false) {
        Connection& connection = connections[name];
        connection.address = address;
        connection.gone = gone;
        connection.id = slots.enter(HandshakeSlots::Contender{
            .address = address,
            .start =
                [this, name] {
                    Connection& self = connections.at(name);
                    if (self.gone) {
                        return false;
                    }
                    self.started = true;
                    started.push_back(name);
                    return true;
                },
            .bytes_read = [this, name] { return connections.at(name).bytes; },
            .bytes_waiting = [this, name] { return connections.at(name).unread; },
            .close = [this, name](AdmissionRule) { connections.at(name).closed = true; },
        });
        return connection;
    }
    Connection& operator[](const std::string& name) { return connections.at(name); }
    void leave(const std::string& name) { slots.leave(*connections.at(name).id); }
};

HandshakeSlots::Limits limits(std::size_t slots, std::size_t per_address,
                              std::size_t line_per_address = 256) {
    return {.slots = slots,
            .per_address = per_address,
            .line_per_address = line_per_address,
            .stall = 1s};
}

TEST(HandshakeSlots, PastTheLimitConnectionsWaitAndTakeFreedSlotsInOrder) {
    Fixture f(limits(2, 8));
    for (const char* name : {"a", "b", "c", "d"}) {
        f.enter(name);
    }
    EXPECT_EQ(f.started, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.slots.waiting(), 2u);

    f.leave("b");
    EXPECT_EQ(f.started, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.slots.in_use(), 2u);  // the slot passed on
    f.leave("b");                     // twice: ignored
    EXPECT_EQ(f.slots.in_use(), 2u);

    f.leave("a");
    f.leave("c");
    EXPECT_EQ(f.slots.in_use(), 1u);
    f.leave("d");
    EXPECT_EQ(f.slots.in_use(), 0u);
    EXPECT_EQ(f.started, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(HandshakeSlots, ConnectionsGoneWhileWaitingPassTheirTurnOnWithoutRecursing) {
    Fixture f(limits(1, 8));
    f.enter("first");
    f.enter("gone-1", other, true);
    f.enter("next");
    f.leave("first");
    EXPECT_EQ(f.started, (std::vector<std::string>{"first", "next"}));
    EXPECT_EQ(f.slots.waiting(), 0u);

    for (std::uint32_t i = 0; i < 200000; ++i) {
        f.enter("gone-" + std::to_string(i), 0x0a000000 + i, true);
    }
    f.leave("next");
    EXPECT_EQ(f.slots.in_use(), 0u);
    EXPECT_EQ(f.slots.waiting(), 0u);
    EXPECT_EQ(f.slots.from(other), 0u);
}

// An address at its bound: a newcomer from it takes the place of that address's entry that has
// gone longest without progress, once that one has stalled for the minimum; otherwise the
// newcomer lines up for the address's next free place. Other addresses are not touched.
TEST(HandshakeSlots, ANewcomerAtItsAddresssBoundDisplacesOnlyAStalledEntryOfThatAddress) {
    struct Case {
        const char* name;
        Clock::duration wait;   // after the bound was reached
        bool older_progressed;  // "f1" read more bytes meanwhile
        bool older_unread;      // "f1" has bytes waiting unread
        const char* displaced;  // nullptr: the newcomer lines up
    };
    const Case cases[] = {
        {"fresh entries: the newcomer lines up", 500ms, false, false, nullptr},
        {"stalled for the minimum: the longest-stalled goes", 1s, false, false, "f1"},
        {"the oldest progressed: the next-longest goes", 1500ms, true, false, "f2"},
        {"bytes waiting unread are the worker's delay", 1500ms, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(limits(4, 2));
        f.enter("dcu", other);
        f.enter("f1", flooder);
        f.now += 100ms;
        f.enter("f2", flooder);
        f.now += c.wait;
        if (c.older_progressed) {
            f["f1"].bytes = 5;
        }
        f["f1"].unread = c.older_unread;
        auto& newcomer = f.enter("newcomer", flooder);

        for (const char* name : {"dcu", "f1", "f2"}) {
            const bool displaced = c.displaced != nullptr && std::string(name) == c.displaced;
            EXPECT_EQ(f[name].closed, displaced) << name;
        }
        EXPECT_EQ(newcomer.started, c.displaced != nullptr);
        EXPECT_FALSE(newcomer.closed);
        EXPECT_EQ(f.slots.from(flooder), 2u);
        EXPECT_EQ(f.slots.lined_up(flooder), c.displaced != nullptr ? 0u : 1u);
        EXPECT_EQ(f.slots.from(other), 1u);
    }
}

// Many connections from one address at once (DCUs behind one NAT address, all reconnecting):
// past the address's share they line up, and each place the address frees goes to the first in
// its line, whichever way the place was freed; the line leaves other addresses' turns alone.
// With no descriptors to spare for a line, or with its address's line full, a newcomer that would
// line up is refused.
TEST(HandshakeSlots, AnAddressPastItsShareLinesUpAndEveryFreedPlaceGoesToItsFirst) {
    Fixture f(limits(3, 2, 4));
    for (const char* name : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
        f.enter(name, flooder);
    }
    f.room = false;
    f.enter("n7", flooder);
    f.room = true;
    f.enter("n8", flooder);
    f.enter("dcu", other);
    EXPECT_EQ(f.started, (std::vector<std::string>{"n1", "n2", "dcu"}));
    EXPECT_EQ(f.slots.lined_up(flooder), 4u);
    EXPECT_EQ(f.slots.lined_up(), 4u);
    EXPECT_FALSE(f["n7"].id) << "lined up without room";
    EXPECT_FALSE(f["n8"].id) << "lined up past the line's bound";
    f.connections.erase("n7");
    f.connections.erase("n8");
    EXPECT_EQ(f.slots.waiting(), 0u);

    f.leave("n4");  // gave up while in the line: the line closes up, nobody moves
    EXPECT_EQ(f.slots.lined_up(flooder), 3u);
    EXPECT_EQ(f.slots.from(flooder), 2u);

    f.leave("n1");  // a handshake ended
    EXPECT_EQ(f.started.back(), "n3");
    f.now += 5s;
    EXPECT_FALSE(f.slots.outlasts_limit(*f["n2"].id));  // stalled past its limit
    EXPECT_EQ(f.started.back(), "n5");
    f.connections["n6"].gone = true;  // closed while lined up: its turn passes on
    f.leave("n3");
    EXPECT_EQ(f.slots.lined_up(flooder), 0u);
    EXPECT_EQ(f.slots.from(flooder), 1u);
    EXPECT_EQ(f.started, (std::vector<std::string>{"n1", "n2", "dcu", "n3", "n5"}));
    for (const auto& [name, connection] : f.connections) {
        EXPECT_FALSE(connection.closed) << name;
    }
}

// The wait in the line counts against the handshake limit, but it is not a stall: a newcomer
// cannot take the place of one that has just left the line, even while it waits for a slot.
TEST(HandshakeSlots, TheLineCountsAgainstTheLimitButIsNotAStall) {
    Fixture f(limits(1, 1));
    f.enter("holder", other);
    f.enter("first", flooder);
    f.enter("lined", flooder);
    f.enter("last", flooder);
    f.now += 1500ms;
    f["holder"].bytes = 1;
    f.leave("first");  // gave up; "lined" takes its place and waits for the slot
    EXPECT_EQ(f.slots.waiting(), 1u);
    f.now += 500ms;
    f["holder"].bytes = 2;
    f.enter("newcomer", flooder);
    EXPECT_FALSE(f["lined"].closed) << "its time in the line counted as a stall";
    EXPECT_EQ(f.slots.lined_up(flooder), 2u);

    f.now += 5s;
    EXPECT_FALSE(f.slots.outlasts_limit(*f["last"].id));
    EXPECT_EQ(f.slots.lined_up(flooder), 1u);
    EXPECT_FALSE(f["last"].started);
}

// All slots taken: the holder that has stalled longest gives its slot to the longest waiter;
// with no holder stalled for the minimum, the newcomer waits.
TEST(HandshakeSlots, FullSlotsPassFromTheLongestStalledHolderToTheLongestWaiter) {
    Fixture f(limits(2, 8));
    f.enter("progressing", 1);
    f.enter("stalled", 2);
    f.now += 500ms;
    f.enter("waiter", 3);
    EXPECT_FALSE(f["stalled"].closed) << "displaced before its minimum stall";
    EXPECT_EQ(f.slots.waiting(), 1u);

    f.now += 600ms;  // the waiter has waited 600 ms, the holders' stall is 1.1 s
    f["progressing"].bytes = 100;
    f.enter("newcomer", 4);
    EXPECT_TRUE(f["stalled"].closed);
    EXPECT_FALSE(f["progressing"].closed);
    EXPECT_TRUE(f["waiter"].started) << "the slot went past the longest waiter";
    EXPECT_FALSE(f["newcomer"].started);
    EXPECT_EQ(f.slots.waiting(), 1u);

    // The waiter's stall counts from its slot, not from its first bytes: the next newcomer
    // finds no holder stalled.
    f.now += 700ms;
    f["progressing"].bytes = 200;
    f.enter("another", 5);
    EXPECT_FALSE(f["waiter"].closed);
    EXPECT_EQ(f.slots.waiting(), 2u);
}

// When a connection's handshake limit (counted from its first bytes) passes: one in a slot whose
// bytes wait unread goes on; one waiting for a slot, or stalled in one, leaves, and a slot it
// held passes on.
TEST(HandshakeSlots, APassedLimitEndsAWaitOrAStallButNotAHandshakeTheWorkerIsBehindOn) {
    struct Case {
        const char* name;
        const char* who;
        bool unread;
        bool goes_on;
    };
    const Case cases[] = {
        {"waiting for a slot, bytes unread", "waiter", true, false},
        {"in a slot, bytes unread", "holder", true, true},
        {"in a slot, nothing unread", "holder", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(limits(1, 8));
        f.enter("holder", 1);
        f.enter("waiter", 2);
        f.enter("last", 3);
        f[c.who].unread = c.unread;
        f.now += 5s;
        EXPECT_EQ(f.slots.outlasts_limit(*f[c.who].id), c.goes_on);
        EXPECT_EQ(f.slots.from(std::string(c.who) == "holder" ? 1 : 2), c.goes_on ? 1u : 0u);
        if (!c.goes_on && std::string(c.who) == "holder") {
            EXPECT_TRUE(f["waiter"].started);
        }
        EXPECT_EQ(f.slots.in_use(), 1u);
        EXPECT_EQ(f.slots.waiting(), c.goes_on ? 2u : 1u);
    }
}

TEST(HandshakeSlots, OneAddressMayTakeAThirtySecondOfTheSlotsAndAtLeastOne) {
    EXPECT_EQ(handshakes_per_address(256), 8u);
    EXPECT_EQ(handshakes_per_address(64), 2u);
    EXPECT_EQ(handshakes_per_address(1), 1u);
}

}  // namespace
}  // namespace ostiar::net
