/*
 * Keeps the latest failures in a queue of bounded length: once it is full, the oldest leaves
 * before a new one enters.
 */
#include "net/recent_handshake_failures.hpp"

#include <deque>
#include <mutex>

namespace ostiar::net {

namespace {

std::mutex failures_mutex;
std::deque<HandshakeFailure> failures;  // guarded by failures_mutex

}  // namespace

void remember_handshake_failure(HandshakeFailure failure) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() == kept_handshake_failures) {
        failures.pop_front();
    }
    failures.push_back(std::move(failure));
}

std::vector<HandshakeFailure> recent_handshake_failures() {
    // Held while the copy is made, so the caller reads its own list without a lock.
    std::lock_guard lock(failures_mutex);
    return {failures.begin(), failures.end()};
}

}  // namespace ostiar::net
