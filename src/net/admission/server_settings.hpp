// Settings of the HTTPS server and of every connection it serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/socket_address.hpp"

namespace ostiar::net {

struct ConnectionSettings {
    // An idle HTTP/1 connection between requests; as long as HTTP/2's idle limit below.
    std::chrono::milliseconds keep_alive{std::chrono::seconds(330)};
    std::chrono::milliseconds client_timeout{5000};      // first HTTP/1 request must be complete
    std::chrono::milliseconds disconnect_timeout{5000};  // closing a connection
    // A connection that has sent nothing costs only a descriptor, but descriptors run out too.
    // Long enough for TCP to resend a lost first segment twice on a slow link: with a 1 s round
    // trip the resends go out about 3 s and 9 s after the first try.
    std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(10)};
    // Not bounding the handshake would let 256 silent connections per worker lock every DCU out.
    std::chrono::milliseconds handshake_timeout{5000};
    std::chrono::milliseconds write_timeout{30000};
    // No HTTP/2 request for this long: GOAWAY, and the close after disconnect_timeout.
    std::chrono::milliseconds http2_idle_timeout{std::chrono::seconds(330)};
    std::uint32_t header_limit = 8 * 1024;  // HTTP/1 header bytes; HTTP/2 header list size
    // Decoded HTTP/2 header bytes per received byte that a connection may reach (after an allowance
    // of a few full header lists): HPACK's indexed references make header lists out of little,
    // and a client that keeps doing so wastes decoding time and is cut off.
    std::uint32_t http2_header_expansion_limit = 64;
    // Decoded HTTP/2 header bytes per second that one connection may cost, after a burst of a few
    // full header lists. A DCU's requests decode to a few hundred bytes, a few a second; a load
    // tool's busiest connection (about 1,000 requests a second) decodes some 250 KB a second. A
    // client over it is not read from until its budget has refilled.
    std::uint64_t http2_header_bytes_per_second = 4 * 1024 * 1024;
    std::uint64_t http2_header_burst = 4 * 8 * 1024;
    // Received HTTP/2 bytes per second that one connection may send, after a burst of four reads.
    // Each byte can be one decoded header, also in a block whose stream was reset, whose headers
    // nobody counts: at some 11 ns a header this is about 1 % of a CPU per connection. A DCU sends
    // a few hundred bytes a second, the load tool's busiest connection about 100 KB.
    std::uint64_t http2_received_bytes_per_second = 1024 * 1024;
    std::uint64_t http2_received_burst = 4 * 16 * 1024;
    // A connection past either budget for this long is cut off (GOAWAY, ENHANCE_YOUR_CALM): a
    // burst of requests at once is slowed for a fraction of a second, a bomb goes on. Short, as a
    // cut-off client that reconnects pays a handshake for each second of decoding it gets.
    std::chrono::milliseconds http2_over_header_budget_grace{1000};
    std::uint64_t body_limit = 64 * 1024;  // bodies are ignored but must not grow without bound
    std::uint32_t http2_max_concurrent_streams = 128;
};

struct ServerSettings {
    ConnectionSettings connection;
    unsigned backlog = 1024;
    std::size_t workers = 1;
    std::size_t max_connections_per_worker = 25600;
    std::size_t max_handshakes_per_worker = 256;
    // Handshakes waiting or in a slot from one source address, per worker; 0: a 32nd of the
    // slots (handshakes_per_address).
    std::size_t max_handshakes_per_address = 0;
    // A handshake that has read nothing for this long gives its place to a newcomer that needs it.
    std::chrono::milliseconds handshake_stall{1000};
    // Open connections from one source address, over all workers; 0: a quarter of what the
    // process can hold (default_connections_per_address).
    std::size_t max_connections_per_address = 0;
    std::chrono::seconds graceful_shutdown_timeout{30};
    // Told on the main thread when a stop signal arrives: true for the graceful stop (SIGTERM),
    // false for the immediate one (SIGINT, SIGQUIT). Lets the service send what it still holds.
    std::function<void(bool graceful)> on_stop;
};

// CPUs in the process's affinity mask, else the online processors; at least 1.
std::size_t available_cpus();

}  // namespace ostiar::net
