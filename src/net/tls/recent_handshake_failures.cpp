/*
 * Keeps a bounded, process-wide deque of failures in arrival order. Recording one evicts at most
 * one older entry before appending, and readers get a copy made under the same mutex.
 */
#include "net/tls/recent_handshake_failures.hpp"

#include <cassert>
#include <deque>
#include <mutex>

namespace ostiar::net {

namespace {

std::mutex failures_mutex;
std::deque<HandshakeFailure> failures;  // guarded by failures_mutex

// A failure without a peer address matches nothing, not even another such failure, so only the
// total bounds those.
bool same_ip(const HandshakeFailure& a, const HandshakeFailure& b) {
    return a.peer_address && b.peer_address && a.peer_address->octets == b.peer_address->octets;
}

}  // namespace

void remember_handshake_failure(HandshakeFailure failure) {
    std::lock_guard lock(failures_mutex);
    // The peer's oldest entry, if it holds its share already; else the oldest of all when full.
    auto oldest_of_peer = failures.end();
    std::size_t of_peer = 0;
    for (auto entry = failures.begin(); entry != failures.end(); ++entry) {
        // The post-increment lets only the first match, the oldest, set the iterator: with 4
        // entries of a peer kept, its fifth failure replaces that one.
        if (same_ip(*entry, failure) && of_peer++ == 0) {
            oldest_of_peer = entry;
        }
    }
    assert(of_peer <= kept_handshake_failures_per_address);
    if (of_peer == kept_handshake_failures_per_address) {
        failures.erase(oldest_of_peer);
    } else if (failures.size() == kept_handshake_failures) {
        failures.pop_front();
    }
    failures.push_back(std::move(failure));
    assert(failures.size() <= kept_handshake_failures);
}

std::vector<HandshakeFailure> recent_handshake_failures() {
    std::lock_guard lock(failures_mutex);
    return {failures.begin(), failures.end()};
}

}  // namespace ostiar::net
