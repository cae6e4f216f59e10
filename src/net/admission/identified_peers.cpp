/*
 * Keeps a bounded set of addresses beside a queue of their arrival order, both changed under one
 * exclusive lock, and works out how many connections to hold back.
 */
#include "net/admission/identified_peers.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>

namespace ostiar::net {

IdentifiedPeers::IdentifiedPeers(std::size_t bound) : bound_(bound) {
    assert(bound > 0);
}

void IdentifiedPeers::remember(std::uint32_t address) {
    {
        // Nearly every call finds the address there already: a heartbeat of a known DCU.
        std::shared_lock lock(mutex_);
        if (addresses_.contains(address)) {
            return;
        }
    }
    std::unique_lock lock(mutex_);
    // Another thread may have added the address between the two locks, so the insert decides
    // again; a second entry in order_ would break the equal sizes.
    if (!addresses_.insert(address).second) {
        return;
    }
    order_.push_back(address);
    if (order_.size() > bound_) {
        addresses_.erase(order_.front());
        order_.pop_front();
    }
    assert(order_.size() == addresses_.size());
}

bool IdentifiedPeers::contains(std::uint32_t address) const {
    std::shared_lock lock(mutex_);
    return addresses_.contains(address);
}

std::size_t IdentifiedPeers::size() const {
    std::shared_lock lock(mutex_);
    return addresses_.size();
}

std::uint32_t address_value(const core::SocketAddressV4& address) {
    return core::ipv4_number(address.octets);
}

std::size_t identified_reserve(std::size_t capacity) {
    constexpr std::size_t least = 8;
    // The half wins over the least: capacity 800 gives 100, 40 gives 8, and 10 gives 5.
    return std::min(std::max(capacity / 8, least), capacity / 2);
}

}  // namespace ostiar::net
