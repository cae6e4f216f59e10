// Random sequences of arrivals, progress, stalls, finished handshakes, passed limits and gone
// connections, with the bounds checked after every step against the slots' own accounts and
// against what the connections were told.
#include "net/admission/handshake_slots.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeSlots::Clock;

// Few addresses, so that random arrivals often meet on the same one and reach its share and its
// line.
constexpr std::uint32_t addresses[] = {0x0a000001, 0x0a000002, 0x0a000003};

// What one connection was told through its callbacks, kept apart from the slots' own counts so
// that check can compare the two.
struct Connection {
    std::uint32_t address = 0;
    HandshakeSlots::Id id = 0;
    bool gone = false;  // declines its slot
    bool started = false;
    bool unread = false;
    bool ended = false;  // left, declined its slot, closed by the slots or by its limit
    std::uint64_t bytes = 0;
};

class RandomRun {
  public:
    // The clock and the room answer are read from members, so time passes only when a step moves
    // it, and a seed replays the same sequence.
    RandomRun(HandshakeSlots::Limits limits, unsigned seed)
        : limits_(limits),
          random_(seed),
          slots_(
              limits, [this] { return now_; }, [this] { return room_; }) {}

    void step() {
        // Arrivals get two of the seven outcomes, so that live connections pile up against the
        // limits.
        switch (pick(7)) {
            case 0:
            case 1:
                arrive();
                break;
            case 2:
                if (Connection* c = any_live()) {
                    ++c->bytes;  // progress
                }
                break;
            case 3:
                // Moves 0, 400, 800 or 1200 ms. With a stall minimum of 1 s, only the longest
                // reaches it alone; shorter ones must add up.
                now_ += std::chrono::milliseconds(pick(4) * 400);  // time passes: stalls
                break;
            case 4:
                if (Connection* c = any_live()) {  // its handshake ended, or it closed
                    c->ended = true;
                    slots_.leave(c->id);
                }
                break;
            case 5:
                if (Connection* c = any_live()) {  // its handshake limit passed
                    // A false answer means that the slots have already dropped the connection, so
                    // no leave follows.
                    if (!slots_.outlasts_limit(c->id)) {
                        c->ended = true;
                    }
                }
                break;
            case 6:
                if (Connection* c = any_live()) {
                    c->unread = !c->unread;
                }
                room_ = pick(4) != 0;
                break;
        }
    }

    // The bounds, and the slots' counts against the connections' own view.
    void check(const std::string& when) {
        std::size_t live = 0;
        std::size_t in_slots = 0;
        for (const auto& [key, c] : connections_) {
            live += c.ended ? 0 : 1;
            // A started connection holds its slot until it ends; one that ended before starting
            // had none.
            in_slots += c.started && !c.ended ? 1 : 0;
        }
        ASSERT_LE(slots_.in_use(), limits_.slots) << when;
        ASSERT_EQ(slots_.in_use(), in_slots) << when;
        // Each live connection is in exactly one place: in a slot, waiting for one, or lined up
        // behind its address's share. A lost or doubly counted entry breaks the sum.
        ASSERT_EQ(slots_.in_use() + slots_.waiting() + slots_.lined_up(), live) << when;
        for (std::uint32_t address : addresses) {
            ASSERT_LE(slots_.from(address), limits_.per_address) << when << ", " << address;
            ASSERT_LE(slots_.lined_up(address), limits_.line_per_address) << when;
            if (slots_.lined_up(address) > 0) {
                // A freed place must go to the line at once, so a line beside an unfilled share
                // means that a turn was missed.
                ASSERT_EQ(slots_.from(address), limits_.per_address)
                    << when << ": a line while its address is below its share";
            }
        }
    }

  private:
    std::size_t pick(std::size_t n) {
        // The bounds are inclusive, and n must be at least 1, as n - 1 would wrap round for zero.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    void arrive() {
        const std::uint64_t key = next_key_++;
        // The entry must exist before enter is called, since enter may run start at once and start
        // looks the key up with at. The reference stays good because a map does not move its
        // elements, and entries are not erased.
        Connection& c = connections_[key];
        c.address = addresses[pick(std::size(addresses))];
        c.gone = pick(8) == 0;
        const auto id = slots_.enter(HandshakeSlots::Contender{
            .address = c.address,
            .start =
                [this, key] {
                    Connection& self = connections_.at(key);
                    if (self.gone) {
                        // Declining gives the slot up, so the connection counts as ended without a
                        // call to leave.
                        self.ended = true;
                        return false;
                    }
                    self.started = true;
                    return true;
                },
            .bytes_read = [this, key] { return connections_.at(key).bytes; },
            .bytes_waiting = [this, key] { return connections_.at(key).unread; },
            .close = [this, key](AdmissionRule) { connections_.at(key).ended = true; },
        });
        if (!id) {
            c.ended = true;  // refused: the caller closes it
            return;
        }
        // Set only after enter returns, so the callbacks go by key and not by this id.
        c.id = *id;
    }

    Connection* any_live() {
        std::vector<Connection*> live;
        for (auto& [key, c] : connections_) {
            if (!c.ended) {
                live.push_back(&c);
            }
        }
        // The empty case is settled before pick is called, which cannot take zero.
        return live.empty() ? nullptr : live[pick(live.size())];
    }

    const HandshakeSlots::Limits limits_;
    std::mt19937 random_;
    Clock::time_point now_{};
    bool room_ = true;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t next_key_ = 0;
    HandshakeSlots slots_;  // last: its entries' functions reach the members above
};

TEST(HandshakeSlotsProperty, RandomSequencesKeepEveryBound) {
    // In each shape the three addresses' shares add up to more than the slots (6 over 3, 3 over 2,
    // 9 over 4), so connections can wait for a slot as well as line up.
    const HandshakeSlots::Limits shapes[] = {
        {.slots = 3, .per_address = 2, .line_per_address = 2, .stall = 1s},
        {.slots = 2, .per_address = 1, .line_per_address = 3, .stall = 1s},
        {.slots = 4, .per_address = 3, .line_per_address = 1, .stall = 1s},
    };
    for (const auto& limits : shapes) {
        for (unsigned seed = 1; seed <= 200; ++seed) {
            RandomRun run(limits, seed);
            for (int step = 0; step < 300; ++step) {
                run.step();
                run.check("seed " + std::to_string(seed) + ", step " + std::to_string(step) +
                          ", slots " + std::to_string(limits.slots) + ", share " +
                          std::to_string(limits.per_address));
                // A failed ASSERT leaves only check, so the test has to stop here itself, or later
                // steps would bury the first failure.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
}  // namespace ostiar::net
