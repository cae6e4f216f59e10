/*
 * Keeps a count per address and a running total under one mutex. A granted claim holds shared
 * ownership of the counter and gives its place back in its destructor, so the counter outlives its
 * claims, whichever thread drops them.
 */
#include "net/connections_per_address.hpp"

#include <algorithm>
#include <cassert>

namespace ostiar::net {

ConnectionsPerAddress::Claim& ConnectionsPerAddress::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The temporary takes the old claim and releases it at the end of this block; a plain
        // member move would lose its count.
        Claim released(std::move(*this));
        owner_ = std::move(other.owner_);
        address_ = other.address_;
    }
    return *this;
}

ConnectionsPerAddress::Claim::~Claim() {
    // A moved-from claim has a null owner, so each place is released once.
    if (owner_) {
        owner_->release(address_);
    }
}

std::shared_ptr<ConnectionsPerAddress> ConnectionsPerAddress::make(std::size_t cap) {
    return std::shared_ptr<ConnectionsPerAddress>(new ConnectionsPerAddress(cap));
}

ConnectionsPerAddress::Claim ConnectionsPerAddress::claim(std::uint32_t address) {
    {
        std::lock_guard lock(mutex_);
        std::size_t& open = open_[address];
        if (open >= cap_) {
            // The lookup above inserts a zero entry; with a cap of 0 it would stay in the map.
            if (open == 0) {
                open_.erase(address);
            }
            return {};
        }
        ++open;
        ++open_total_;
    }
    return Claim(shared_from_this(), address);
}

std::size_t ConnectionsPerAddress::open(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(address);
    return found == open_.end() ? 0 : found->second;
}

void ConnectionsPerAddress::release(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(address);
    assert(found != open_.end() && found->second > 0);  // only a granted claim is released
    if (found == open_.end()) {
        return;
    }
    --open_total_;
    if (--found->second == 0) {
        open_.erase(found);
    }
}

std::size_t ConnectionsPerAddress::open_total() const {
    std::lock_guard lock(mutex_);
    return open_total_;
}

std::size_t default_connections_per_address(std::size_t descriptors, std::size_t connections) {
    // 1024 descriptors and 10000 connections give 256; 3 descriptors give 0, raised to 1.
    return std::max<std::size_t>(std::min(descriptors, connections) / 4, 1);
}

}  // namespace ostiar::net
