// What the server does once a TLS handshake has ended: a success is counted; a failure is logged
// if the configuration asks, counted by its kind and kept among the recent failures.
#pragma once

#include <boost/system/error_code.hpp>

namespace ostiar::net {

class TlsSocket;

// Counts a failed handshake and keeps it among the recent failures.
void record_handshake_failure(TlsSocket& stream, const boost::system::error_code& error);
// The same for a handshake cut off by its time limit; called before the socket is closed.
void record_handshake_timeout(TlsSocket& stream);
void record_handshake_success();

}  // namespace ostiar::net
