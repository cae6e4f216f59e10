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

HandshakeSlots::HandshakeSlots(Limits limits, std::function<Clock::time_point()> now,
                               std::function<bool()> room_to_line_up)
    : limits_(limits), now_(std::move(now)), room_to_line_up_(std::move(room_to_line_up)) {
    assert(limits_.slots > 0 && limits_.per_address > 0);
}

std::optional<HandshakeSlots::Id> HandshakeSlots::enter(Contender contender) {
    const auto now = now_();
    const std::uint32_t address = contender.address;
    if (from(address) >= limits_.per_address) {
        const auto victim = most_stalled(by_address_[address], now);
        if (!victim) {
            if (lined_up(address) >= limits_.line_per_address || !room_to_line_up_()) {
                return std::nullopt;
            }
            const Id id = next_id_++;
            entries_.emplace(id, Entry{std::move(contender), now});
            lines_[address].insert(id);
            return id;
        }
        displace(*victim, true);
    }
    const auto holder = in_use_ >= limits_.slots ? most_stalled(in_slots_, now) : std::nullopt;
    const Id id = next_id_++;
    auto& entry = entries_.emplace(id, Entry{std::move(contender), now}).first->second;
    by_address_[address].push_back(id);
    queue(id, entry, now);  // behind those already waiting
    if (holder) {
        // After the newcomer is queued: the first of the holder's line, if it has one, queues
        // behind it.
        displace(*holder, false);
    }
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
    if (it->second.place == Place::slot && it->second.contender.bytes_waiting()) {
        return true;
    }
    leave(id);
    return false;
}

std::size_t HandshakeSlots::from(std::uint32_t address) const {
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.size();
}

std::size_t HandshakeSlots::lined_up(std::uint32_t address) const {
    auto it = lines_.find(address);
    return it == lines_.end() ? 0 : it->second.size();
}

std::size_t HandshakeSlots::lined_up() const {
    std::size_t total = 0;
    for (const auto& [address, line] : lines_) {
        total += line.size();
    }
    return total;
}

HandshakeSlots::Clock::duration HandshakeSlots::stalled_for(Entry& entry, Clock::time_point now) {
    if (entry.place == Place::slot) {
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
        if (entry.place == Place::slot && entry.contender.bytes_waiting()) {
            entry.progressed = now;
            return std::nullopt;
        }
    }
    return longest;
}

void HandshakeSlots::displace(Id id, bool to_newcomer) {
    Contender gone = remove(id, to_newcomer);
    gone.close();
}

HandshakeSlots::Contender HandshakeSlots::remove(Id id, bool to_newcomer) {
    auto it = entries_.find(id);
    assert(it != entries_.end());
    Entry entry = std::move(it->second);
    entries_.erase(it);
    const std::uint32_t address = entry.contender.address;
    if (entry.place == Place::line) {
        auto line = lines_.find(address);
        assert(line != lines_.end() && line->second.contains(id));
        line->second.erase(id);
        if (line->second.empty()) {
            lines_.erase(line);
        }
        return std::move(entry.contender);
    }
    auto& mine = by_address_.at(address);
    erase_one(mine, id);
    if (entry.place == Place::slot) {
        erase_one(in_slots_, id);
        assert(in_use_ > 0);
        --in_use_;
    } else {
        waiting_.erase(entry.turn);
    }
    auto line = lines_.find(address);
    if (!to_newcomer && line != lines_.end()) {
        // The first of the line takes the place; the line is kept only while the address is at
        // its bound.
        assert(mine.size() + 1 == limits_.per_address);
        const Id first = *line->second.begin();
        line->second.erase(line->second.begin());
        if (line->second.empty()) {
            lines_.erase(line);
        }
        mine.push_back(first);
        queue(first, entries_.at(first), now_());
    } else if (mine.empty()) {
        by_address_.erase(address);  // the map stays as small as the live peers
    }
    return std::move(entry.contender);
}

void HandshakeSlots::queue(Id id, Entry& entry, Clock::time_point now) {
    if (entry.place == Place::line) {
        entry.progressed = now;  // its time in the line was its address's, not its own stall
    }
    entry.place = Place::queue;
    entry.turn = next_turn_++;
    waiting_.emplace(entry.turn, id);
}

void HandshakeSlots::fill(Clock::time_point now) {
    // A loop, not a recursion: a long queue of connections that have gone must not grow the
    // stack.
    while (in_use_ < limits_.slots && !waiting_.empty()) {
        const Id id = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        Entry& entry = entries_.at(id);
        entry.place = Place::slot;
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
