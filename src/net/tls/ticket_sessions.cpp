#include "net/tls/ticket_sessions.hpp"

#include <cassert>
#include <cstring>

namespace ostiar::net {

std::size_t TicketSessions::IdHash::operator()(const TicketId& id) const {
    // The IV is random: its first bytes are hash enough.
    std::size_t hash = 0;
    std::memcpy(&hash, id.data() + 16, sizeof hash);
    return hash;
}

TicketSessions::TicketSessions(std::size_t capacity, Clock::duration lifetime,
                               std::function<Clock::time_point()> now)
    : capacity_(capacity), lifetime_(lifetime), now_(std::move(now)) {
    assert(capacity_ > 0);
}

void TicketSessions::keep(const TicketId& id, SSL_SESSION* session) {
    if (session == nullptr || SSL_SESSION_up_ref(session) != 1) {
        return;
    }
    SessionPtr reference(session);
    const auto now = now_();
    std::lock_guard lock(mutex_);
    if (kept_.contains(id)) {
        return;  // the same ticket (an IV drawn twice) is kept once
    }
    // Oldest first: those past their lifetime, then as many as the bound needs. A session that
    // no longer resumes holds no certificate for long.
    while (!order_.empty() &&
           (kept_.size() >= capacity_ || now - kept_.at(order_.front()).since > lifetime_)) {
        kept_.erase(order_.front());
        order_.pop_front();
    }
    kept_.emplace(id, Kept{std::move(reference), now});
    order_.push_back(id);
}

SessionPtr TicketSessions::find(const TicketId& id) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(id);
    if (it == kept_.end()) {
        return nullptr;
    }
    if (now - it->second.since > lifetime_) {
        return nullptr;  // stays until pushed out, so that the order names every kept id once
    }
    SSL_SESSION* session = it->second.session.get();
    return SSL_SESSION_up_ref(session) == 1 ? SessionPtr(session) : nullptr;
}

std::size_t TicketSessions::size() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

}  // namespace ostiar::net
