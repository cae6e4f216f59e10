// A listener's side of its sessions: accepting connections one after another, and keeping the
// number of sessions under way within a limit by letting a new connection take the place of the
// oldest session that may be dropped.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostiar::core {

// Calls take(socket) for each accepted connection until the acceptor is closed or cancelled.
// `retry` waits out a failed accept (out of descriptors, say) rather than spin.
template <typename Acceptor, typename Take>
void accept_connections(Acceptor& acceptor, boost::asio::steady_timer& retry, Take take) {
    acceptor.async_accept([&acceptor, &retry, take = std::move(take)](
                              const boost::system::error_code& error, auto socket) mutable {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([&acceptor, &retry, take = std::move(take)](
                                 const boost::system::error_code& wait_error) mutable {
                if (!wait_error) {
                    accept_connections(acceptor, retry, std::move(take));
                }
            });
            return;
        }
        // A program the service starts must not keep the connection open.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        take(std::move(socket));
        accept_connections(acceptor, retry, std::move(take));
    });
}

// Forgets the sessions that ended; at `limit` still, drops the oldest one that
// `droppable(session)` allows, so that there is room for one more (unless none may go).
// `Session` has `bool ended() const` and `void drop()`.
template <typename Session, typename Droppable>
void make_room(std::list<std::weak_ptr<Session>>& sessions, std::size_t limit,
               Droppable droppable) {
    std::erase_if(sessions, [](const std::weak_ptr<Session>& weak) {
        const auto session = weak.lock();
        return !session || session->ended();
    });
    if (sessions.size() < limit) {
        return;
    }
    const auto oldest = std::find_if(sessions.begin(), sessions.end(),
                                     [&droppable](const std::weak_ptr<Session>& weak) {
                                         const auto session = weak.lock();
                                         return session && droppable(*session);
                                     });
    if (oldest != sessions.end()) {
        oldest->lock()->drop();
        sessions.erase(oldest);
    }
}

}  // namespace ostiar::core
