// The TLS handshakes a worker runs at once, and the connections waiting for one. A connection
// enters only once its first bytes (the ClientHello) have arrived, so connections that send
// nothing cost a descriptor but no place here. Past the limit, connections wait in the order they
// spoke. Three rules keep clients that stall their handshakes from holding every slot:
// - one source address has at most a small share of the places, waiting or in a slot; past it,
//   its newcomers wait in that address's own line and take its places in turn, so that many
//   DCUs behind one NAT address reconnecting at once all get in, one share at a time. Each in a
//   line holds a descriptor for up to its handshake limit, so the lines take newcomers only while
//   the worker has descriptors to spare; past that they are closed at once, and stalling clients
//   from many addresses cannot keep every descriptor;
// - a handshake that has taken in nothing for a while gives its place to a newcomer: to one from
//   its own address at that address's bound, and its slot to the longest waiter when all are
//   taken;
// - the time a connection spends here, in its address's line included, counts against its
//   handshake limit (see outlasts_limit).
// Worker thread only: no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "net/admission/admission_policy.hpp"

namespace ostiar::net {

class HandshakeSlots {
  public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    struct Limits {
        std::size_t slots = 256;
        std::size_t per_address = 8;  // waiting or in a slot, from one source address
        // In the line of one address. A line longer than a worker's slots is no burst of DCUs
        // but a flood, whose connections are better closed at once than held for seconds.
        std::size_t line_per_address = 256;
        // A handshake that has taken in nothing for this long may be displaced: a real client,
        // even on a slow link, sends something every round trip.
        Clock::duration stall = std::chrono::seconds(1);
    };

    // A connection that has spoken, as seen here. Its functions run on the worker's thread; the
    // entry keeps them (and what they hold) until the connection leaves.
    struct Contender {
        std::uint32_t address = 0;
        // Begins its handshake in the slot it was given; false when the connection has gone
        // meanwhile, and the slot passes on.
        std::function<bool()> start;
        // How many bytes its handshake has read so far: progress is this count growing.
        std::function<std::uint64_t()> bytes_read;
        // Whether its bytes wait unread in the socket: the worker is behind, not the client.
        std::function<bool()> bytes_waiting;
        // Ends the connection: it stalled, and its place went to a newcomer under `rule` (its
        // address's share, or the slots).
        std::function<void(AdmissionRule rule)> close;
    };

    // `room_to_line_up`: whether the worker has descriptors to spare for a connection that waits
    // in its address's line.
    HandshakeSlots(Limits limits, std::function<Clock::time_point()> now,
                   std::function<bool()> room_to_line_up);

    // A connection has spoken: its handshake starts now if a slot is free or can be taken from a
    // stalled one, else it waits. When its address is at its bound it takes the place of that
    // address's most stalled handshake, or, with none stalled, waits in the address's line.
    // nullopt when it would have to line up and there is no room, or its address's line is full:
    // the caller closes it (last_refusal names the rule).
    std::optional<Id> enter(Contender contender);
    // The rule that refused the last enter() that returned nullopt.
    std::optional<AdmissionRule> last_refusal() const { return refused_by_; }
    // The handshake has ended, or the connection has closed; its place passes to the first of its
    // address's line and its slot to the first waiter. An id that has left already is ignored.
    void leave(Id id);
    // The connection's handshake limit, counted from its first bytes, has passed. True when it may
    // go on: it holds a slot and its bytes wait unread. Otherwise (in its address's line, waiting
    // for a slot, or stalled in one) it leaves and the caller closes it.
    bool outlasts_limit(Id id);

    const Limits& limits() const { return limits_; }
    std::size_t in_use() const { return in_use_; }
    std::size_t waiting() const { return waiting_.size(); }
    // Waiting or in a slot, from `address`: at most its share.
    std::size_t from(std::uint32_t address) const;
    // In the line of `address`, for a place in its share.
    std::size_t lined_up(std::uint32_t address) const;
    std::size_t lined_up() const;  // in every line

  private:
    enum class Place { line, queue, slot };
    struct Entry {
        Contender contender;
        // Its first bytes, then the time it left its address's line, then the last time it read
        // more.
        Clock::time_point progressed;
        std::uint64_t read = 0;
        Place place = Place::line;
        std::uint64_t turn = 0;  // its order in the queue for a slot
    };

    // Polls the progress of an entry in a slot; one waiting makes none.
    Clock::duration stalled_for(Entry& entry, Clock::time_point now);
    // The entry of `ids` that has gone longest without progress, if it has stalled.
    std::optional<Id> most_stalled(const std::vector<Id>& ids, Clock::time_point now);
    // Closes the entry's connection under `rule`; see remove for `to_newcomer`.
    void displace(Id id, bool to_newcomer, AdmissionRule rule);
    // Takes the entry out of every index; a slot it held is free. The place it held in its
    // address's share passes to the first of that address's line unless `to_newcomer`.
    Contender remove(Id id, bool to_newcomer = false);
    // Puts the entry at the end of the queue for a slot.
    void queue(Id id, Entry& entry, Clock::time_point now);
    // Hands the free slots to the first waiters.
    void fill(Clock::time_point now);
    // The bounds hold for `address` and the slots (cheap enough to run after every change).
    void check(std::uint32_t address) const;

    const Limits limits_;
    std::function<Clock::time_point()> now_;
    std::function<bool()> room_to_line_up_;
    std::optional<AdmissionRule> refused_by_;
    Id next_id_ = 1;
    std::uint64_t next_turn_ = 1;
    std::size_t in_use_ = 0;
    std::unordered_map<Id, Entry> entries_;
    std::map<std::uint64_t, Id> waiting_;  // by turn: the first is the longest waiter
    std::vector<Id> in_slots_;
    std::unordered_map<std::uint32_t, std::vector<Id>> by_address_;  // waiting or in a slot
    std::unordered_map<std::uint32_t, std::set<Id>> lines_;  // ids grow: the first came first
};

// The share of a worker's slots that one source address may take: a 32nd, at least 1, so that
// 16 addresses that stall every handshake hold at most half the slots.
std::size_t handshakes_per_address(std::size_t slots);

// The slots, an address's share and line, and the stall, from the admission table.
HandshakeSlots::Limits handshake_limits(const AdmissionTable& table);

}  // namespace ostiar::net
