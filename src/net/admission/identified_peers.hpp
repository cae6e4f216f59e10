// Descriptors kept for clients that have proved who they are. A client certificate copied to
// other addresses, or connections that never identify, could otherwise take every descriptor and
// lock the DCUs out: once the open connections reach the capacity less the reserve, the accept
// thread takes new ones only from addresses where a request has identified a configured client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <unordered_set>

#include "core/socket_address.hpp"

namespace ostiar::net {

// Where clients have identified: the sessions tell it after an answer, the accept thread's ledger
// asks it. Passed in by whoever owns it (the server), so the edge from the sessions back to the
// accept thread shows in the interfaces.
class IdentifiedClients {
  public:
    virtual ~IdentifiedClients() = default;
    virtual void remember(std::uint32_t address) = 0;  // IPv4, host order
    virtual bool contains(std::uint32_t address) const = 0;
};

// Source addresses (IPv4, host order) where an identified client was answered. Bounded: past the
// bound the address remembered first is forgotten. Sessions remember on their workers' threads;
// the accept thread asks.
class IdentifiedPeers final : public IdentifiedClients {
  public:
    explicit IdentifiedPeers(std::size_t bound);

    void remember(std::uint32_t address) override;
    bool contains(std::uint32_t address) const override;
    std::size_t size() const;

  private:
    const std::size_t bound_;
    mutable std::shared_mutex mutex_;
    std::unordered_set<std::uint32_t> addresses_;
    std::deque<std::uint32_t> order_;  // oldest first
};

// Far more addresses than an installation has DCUs (NAT puts many of them behind one).
inline constexpr std::size_t identified_peers_bound = 65536;

std::uint32_t address_value(const core::SocketAddressV4& address);  // host order

// Connections kept for identified clients out of `capacity` (the smaller of the descriptors and
// the workers' connection limit): an eighth, at least 8, never more than half.
std::size_t identified_reserve(std::size_t capacity);

}  // namespace ostiar::net
