// Open connections per source address, counted across every worker, with a cap, so that one
// client cannot take every descriptor of the process and lock the other DCUs out. The accept
// thread claims; a connection's claim is released wherever the connection ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ostiar::net {

class ConnectionsPerAddress : public std::enable_shared_from_this<ConnectionsPerAddress> {
  public:
    // One open connection of an address; released when destroyed. Empty when refused.
    class Claim {
      public:
        Claim() = default;
        Claim(Claim&& other) noexcept = default;
        Claim& operator=(Claim&& other) noexcept;
        ~Claim();

        explicit operator bool() const { return owner_ != nullptr; }

      private:
        friend class ConnectionsPerAddress;
        Claim(std::shared_ptr<ConnectionsPerAddress> owner, std::uint32_t address)
            : owner_(std::move(owner)), address_(address) {}

        std::shared_ptr<ConnectionsPerAddress> owner_;
        std::uint32_t address_ = 0;
    };

    static std::shared_ptr<ConnectionsPerAddress> make(std::size_t cap);

    // An empty claim when the address already has `cap` open connections.
    Claim claim(std::uint32_t address);

    std::size_t cap() const { return cap_; }
    std::size_t open(std::uint32_t address) const;
    // Of every address together.
    std::size_t open_total() const;

  private:
    explicit ConnectionsPerAddress(std::size_t cap) : cap_(cap) {}
    void release(std::uint32_t address);

    const std::size_t cap_;
    mutable std::mutex mutex_;
    // Only addresses with open connections: the map stays as small as the set of live peers.
    std::unordered_map<std::uint32_t, std::size_t> open_;
    std::size_t open_total_ = 0;  // the sum of open_
};

// The cap when none is configured: a quarter of what the process can hold, the smaller of its
// descriptors and the connection limit of all workers. A site whose DCUs all reach the service
// through one NAT address still has room for thousands of them (65536 under the unit's 262144
// descriptors), while three quarters stay for everyone else. At least 1.
std::size_t default_connections_per_address(std::size_t descriptors, std::size_t connections);

}  // namespace ostiar::net
