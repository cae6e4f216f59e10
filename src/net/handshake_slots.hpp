// The TLS handshakes a worker runs at once. A connection takes a slot only once its first bytes
// (the ClientHello) have arrived, so connections that send nothing cost a descriptor but no slot.
// Past the limit, connections that have spoken wait for a slot in the order they spoke.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>

namespace ostiar::net {

class HandshakeSlots {
  public:
    // Starts a handshake in the slot it is given; false when the connection has gone meanwhile
    // and the slot is still free.
    using Start = std::function<bool()>;

    explicit HandshakeSlots(std::size_t limit) : limit_(limit) {}

    // Worker thread: runs `start` now if a slot is free, else once one is.
    void acquire(Start start);
    // Worker thread: a handshake has ended; its slot passes to the first waiter that still needs
    // it.
    void release();

    // Any thread.
    std::size_t in_use() const { return in_use_.load(std::memory_order_acquire); }
    bool full() const { return in_use() >= limit_; }

    // Worker thread.
    std::size_t waiting() const { return waiting_.size(); }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> in_use_{0};
    std::deque<Start> waiting_;
};

}  // namespace ostiar::net
