#include "net/handshake_slots.hpp"

#include <cassert>

namespace ostiar::net {

void HandshakeSlots::acquire(Start start) {
    if (full()) {
        waiting_.push_back(std::move(start));
        return;
    }
    in_use_.fetch_add(1, std::memory_order_acq_rel);
    if (!start()) {
        release();
    }
}

void HandshakeSlots::release() {
    assert(in_use() > 0);  // each release ends a handshake that held a slot
    // A loop, not a recursion: a long queue of connections that have gone must not grow the
    // stack.
    while (!waiting_.empty()) {
        Start next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next()) {
            return;  // the slot passes on; the count stays
        }
    }
    in_use_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace ostiar::net
