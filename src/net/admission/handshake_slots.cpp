#include "net/admission/handshake_slots.hpp"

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

HandshakeSlots::Limits handshake_limits(const AdmissionTable& table) {
    return {
        .slots = table.limit(AdmissionRule::slots),
        .per_address = table.limit(AdmissionRule::address_share),
        .line_per_address = table.limit(AdmissionRule::address_line),
        .stall = table.stall,
    };
}

HandshakeSlots::HandshakeSlots(Limits limits, std::function<Clock::time_point()> now,
                               std::function<bool()> room_to_line_up)
    : limits_(limits), now_(std::move(now)), room_to_line_up_(std::move(room_to_line_up)) {
    assert(limits_.slots > 0 && limits_.per_address > 0);
}

std::optional<HandshakeSlots::Id> HandshakeSlots::enter(Contender contender) {
    const auto now = now_();
    const std::uint32_t address = contender.address;
    AddressArrival arrival{.from_address = from(address),
                           .share = limits_.per_address,
                           .line_limit = limits_.line_per_address};
    std::optional<Id> victim;
    if (arrival.from_address >= arrival.share) {
        victim = most_stalled(by_address_.at(address), now);
        arrival.stalled_of_address = victim.has_value();
        arrival.lined_up = lined_up(address);
        // Asked only when the connection would line up.
        arrival.line_room = victim || arrival.lined_up >= arrival.line_limit || room_to_line_up_();
    }
    const AdmissionDecision for_address = address_decision(arrival);
    if (!for_address.admitted()) {
        switch (for_address.action) {
            case AdmissionAction::displace_stalled:
                displace(*victim, true, *for_address.rule);
                break;
            case AdmissionAction::queue: {
                const Id id = next_id_++;
                entries_.emplace(id, Entry{std::move(contender), now});
                lines_[address].insert(id);
                check(address);
                return id;
            }
            case AdmissionAction::close:
            case AdmissionAction::pause_accepting:
                refused_by_ = for_address.rule;
                return std::nullopt;
        }
    }
    const bool full = in_use_ >= limits_.slots;
    const auto holder = full ? most_stalled(in_slots_, now) : std::nullopt;
    const AdmissionDecision for_slot = slot_decision(full, holder.has_value());
    const Id id = next_id_++;
    auto& entry = entries_.emplace(id, Entry{std::move(contender), now}).first->second;
    by_address_[address].push_back(id);
    queue(id, entry, now);  // behind those already waiting
    if (for_slot.action == AdmissionAction::displace_stalled) {
        // After the newcomer is queued: the first of the holder's line, if it has one, queues
        // behind it.
        displace(*holder, false, *for_slot.rule);
    }
    fill(now);
    check(address);
    return id;
}

void HandshakeSlots::leave(Id id) {
    if (!entries_.contains(id)) {
        return;
    }
    // Kept alive until the slot has passed on: its functions may hold the connection.
    Contender gone = remove(id);
    fill(now_());
    check(gone.address);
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

void HandshakeSlots::displace(Id id, bool to_newcomer, AdmissionRule rule) {
    Contender gone = remove(id, to_newcomer);
    gone.close(rule);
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

void HandshakeSlots::check([[maybe_unused]] std::uint32_t address) const {
    assert(from(address) <= limits_.per_address);
    assert(lined_up(address) <= limits_.line_per_address);
    // A line is kept only while its address is at its share.
    assert(lined_up(address) == 0 || from(address) == limits_.per_address);
    assert(in_use_ <= limits_.slots && in_use_ == in_slots_.size());
}

}  // namespace ostiar::net
