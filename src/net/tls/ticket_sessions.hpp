// The sessions of the tickets this process sealed, found by the first bytes of a ticket: the
// key's name and the IV, drawn at random for each ticket. A DCU that offers such a ticket resumes
// the session kept here, whose client certificate is decoded already; decoding it from the ticket
// again is most of what a resumption costs. A ticket not found here (sealed by the other host of a
// pair, before a restart, or pushed out) resumes from its own contents as before. Bounded: the
// oldest go first. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <openssl/ssl.h>

namespace ostiar::net {

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The key's name (16 bytes) and the IV (16) that open a ticket.
using TicketId = std::array<unsigned char, 32>;

class TicketSessions {
  public:
    using Clock = std::chrono::steady_clock;

    TicketSessions(std::size_t capacity, Clock::duration lifetime,
                   std::function<Clock::time_point()> now = Clock::now);

    // Keeps `session` (a reference of its own) for the ticket `id`, and lets go of those past
    // their lifetime.
    void keep(const TicketId& id, SSL_SESSION* session);
    // The session of the ticket `id` (a reference for the caller); null when none is kept or it
    // has outlived `lifetime`.
    SessionPtr find(const TicketId& id);
    std::size_t size() const;

  private:
    struct IdHash {
        std::size_t operator()(const TicketId& id) const;
    };
    struct Kept {
        SessionPtr session;
        Clock::time_point since;
    };

    const std::size_t capacity_;
    const Clock::duration lifetime_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;  // the workers' handshakes ask at once
    std::unordered_map<TicketId, Kept, IdHash> kept_;
    std::deque<TicketId> order_;  // the ids of kept_, oldest first
};

}  // namespace ostiar::net
