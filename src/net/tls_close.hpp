// The end of a connection, the same for both HTTP protocols: the TLS close_notify within a time
// limit, then the socket is closed whether the peer answered or not.
#pragma once

#include <memory>

#include "net/deadline.hpp"
#include "net/tls_socket.hpp"

namespace ostiar::net {

// `session` keeps the stream and the deadline alive until the shutdown completes; the deadline's
// own handler must close the stream when the limit passes first.
template <typename Session>
void close_tls_within(std::shared_ptr<Session> session, TlsSocket& stream, Deadline& deadline,
                      Deadline::Clock::duration limit) {
    deadline.expire_after(limit);
    stream.async_shutdown(
        [session = std::move(session), &stream, &deadline](boost::system::error_code) {
            deadline.disarm();
            stream.close();
        });
}

}  // namespace ostiar::net
