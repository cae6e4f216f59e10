#include "net/handshake_slots.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace ostiar::net {

namespace {

void erase_one(std::vector<HandshakeSlots::Id>& ids, HandshakeSlots::Id id) {
    auto it = std::find(ids.begin(), ids.end(), id);
    assert(it != ids.end());  // every entry is in the indexes it belongs to
    *it = ids.back();
    ids.pop_back();
}

}  // namespace

std::size_t handshakes_per_address(std::size_t slots) {
    return std::max<std::size_t>(1, slots / 32);
}

HandshakeSlots::HandshakeSlots(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {
    assert(limits_.slots > 0 && limits_.per_address > 0);
}

std::optional<HandshakeSlots::Id> HandshakeSlots::enter(Contender contender) {
    const auto now = now_();
    const std::uint32_t address = contender.address;
    if (from(address) >= limits_.per_address) {
        const auto victim = most_stalled(by_address_[address], now);
        if (!victim) {
            return std::nullopt;
        }
        displace(*victim);
    }
    if (in_use_ >= limits_.slots) {
        if (const auto victim = most_stalled(in_slots_, now)) {
            displace(*victim);
        }
    }
    const Id id = next_id_++;
    entries_.emplace(id, Entry{std::move(contender), now});
    by_address_[address].push_back(id);
    waiting_.insert(id);  // behind those already waiting
    fill(now);
    return id;
}

void HandshakeSlots::leave(Id id) {
    if (!entries_.contains(id)) {
        return;
    }
    // Kept alive until the slot has passed on: its functions may hold the connection.
    Contender gone = remove(id);
    fill(now_());
}

bool HandshakeSlots::outlasts_limit(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return false;
    }
    if (it->second.in_slot && it->second.contender.bytes_waiting()) {
        return true;
    }
    leave(id);
    return false;
}

std::size_t HandshakeSlots::from(std::uint32_t address) const {
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.size();
}

HandshakeSlots::Clock::duration HandshakeSlots::stalled_for(Entry& entry, Clock::time_point now) {
    if (entry.in_slot) {
        const std::uint64_t read = entry.contender.bytes_read();
        if (read != entry.read) {
            entry.read = read;
            entry.progressed = now;
        }
    }
    return now - entry.progressed;
}

std::optional<HandshakeSlots::Id> HandshakeSlots::most_stalled(const std::vector<Id>& ids,
                                                               Clock::time_point now) {
    std::optional<Id> longest;
    Clock::duration longest_stall{};
    for (Id id : ids) {
        const auto stall = stalled_for(entries_.at(id), now);
        if (stall >= limits_.stall && (!longest || stall > longest_stall)) {
            longest = id;
            longest_stall = stall;
        }
    }
    if (longest) {
        Entry& entry = entries_.at(*longest);
        // Bytes that wait unread are the worker's delay: the client did not stall.
        if (entry.in_slot && entry.contender.bytes_waiting()) {
            entry.progressed = now;
            return std::nullopt;
        }
    }
    return longest;
}

void HandshakeSlots::displace(Id id) {
    Contender gone = remove(id);
    gone.close();
}

HandshakeSlots::Contender HandshakeSlots::remove(Id id) {
    auto it = entries_.find(id);
    assert(it != entries_.end());
    Entry entry = std::move(it->second);
    entries_.erase(it);
    auto& mine = by_address_.at(entry.contender.address);
    erase_one(mine, id);
    if (mine.empty()) {
        by_address_.erase(entry.contender.address);  // the map stays as small as the live peers
    }
    if (entry.in_slot) {
        erase_one(in_slots_, id);
        assert(in_use_ > 0);
        --in_use_;
    } else {
        waiting_.erase(id);
    }
    return std::move(entry.contender);
}

void HandshakeSlots::fill(Clock::time_point now) {
    // A loop, not a recursion: a long queue of connections that have gone must not grow the
    // stack.
    while (in_use_ < limits_.slots && !waiting_.empty()) {
        const Id id = *waiting_.begin();
        waiting_.erase(waiting_.begin());
        Entry& entry = entries_.at(id);
        entry.in_slot = true;
        in_slots_.push_back(id);
        ++in_use_;
        if (!entry.contender.start()) {
            remove(id);
            continue;
        }
        // Progress in the slot counts from here: the wait was not the client's stall. The start
        // has read what had arrived.
        Entry& started = entries_.at(id);
        started.progressed = now;
        started.read = started.contender.bytes_read();
    }
}

}  // namespace ostiar::net
