// Connection time limits as a client sees them, on a worker run in the test with short limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "net/loopback_worker.hpp"
#include "wait_until.hpp"

namespace ostiar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LoopbackWorker;
using testing::TlsClient;
using testing::wait_until;

// --- HTTP/2 ------------------------------------------------------------------------------------

constexpr char frame_headers = 0x1, frame_settings = 0x4, frame_ping = 0x6, frame_goaway = 0x7;
constexpr char flag_end_stream = 0x1, flag_end_headers = 0x4;

std::string h2_frame(char type, char flags, std::uint32_t stream, const std::string& payload) {
    std::string frame;
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame += static_cast<char>(length >> 16);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
    frame += type;
    frame += flags;
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame += static_cast<char>(stream >> shift);
    }
    return frame + payload;
}

// The client preface; initial_window 0 lets no response body through.
std::string h2_preface(bool zero_window) {
    std::string settings;
    if (zero_window) {
        settings = std::string("\x00\x04\x00\x00\x00\x00", 6);  // SETTINGS_INITIAL_WINDOW_SIZE 0
    }
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(frame_settings, 0, 0, settings);
}

// GET https://127.0.0.1/ in HPACK, leaving the dynamic table alone.
const std::string get_root(
    "\x82\x87\x84\x01\x09"
    "127.0.0.1");

// Types of the frames in a stream of server bytes (whole frames only).
std::string frame_types(const std::string& bytes) {
    std::string types;
    std::size_t offset = 0;
    while (bytes.size() - offset >= 9) {
        const std::size_t length = (static_cast<unsigned char>(bytes[offset]) << 16) |
                                   (static_cast<unsigned char>(bytes[offset + 1]) << 8) |
                                   static_cast<unsigned char>(bytes[offset + 2]);
        if (bytes.size() - offset < 9 + length) {
            break;
        }
        types += bytes[offset + 3];
        offset += 9 + length;
    }
    return types;
}

struct IdleCase {
    std::string name;
    bool zero_window;  // the response waits for a window the client never opens
    bool end_stream;   // else the request stays half-open
    bool ping;         // the client keeps pinging while it waits
};

void PrintTo(const IdleCase& c, std::ostream* out) {
    *out << c.name;
}

class IdleHttp2Connection : public ::testing::TestWithParam<IdleCase> {};

// Whatever holds the connection open, it ends the idle limit plus a short grace after the last
// request frame: first GOAWAY, then the close.
TEST_P(IdleHttp2Connection, IsClosedAfterItsIdleLimitAndAGrace) {
    net::ServerSettings settings;
    settings.connection.http2_idle_timeout = 400ms;
    settings.connection.disconnect_timeout = 400ms;
    LoopbackWorker worker(settings, [](const net::HttpRequest&) {
        return net::HttpResponse{200, std::string(100, 'x'), std::nullopt};
    });
    auto client = worker.connect("h2");
    ASSERT_EQ(client->protocol(), "h2");

    const IdleCase& c = GetParam();
    const char flags = flag_end_headers | (c.end_stream ? flag_end_stream : 0);
    ASSERT_TRUE(
        client->send(h2_preface(c.zero_window) + h2_frame(frame_headers, flags, 1, get_root)));
    const auto sent = Clock::now();

    std::string received;
    std::optional<Clock::duration> closed_after;
    while (!closed_after && Clock::now() - sent < 6s) {
        auto bytes = client->receive(100ms);
        if (!bytes) {
            closed_after = Clock::now() - sent;
            break;
        }
        received += *bytes;
        if (c.ping) {
            client->send(h2_frame(frame_ping, 0, 0, std::string(8, 'p')));
        }
    }

    ASSERT_TRUE(closed_after.has_value()) << "still open after 6 s";
    EXPECT_GE(*closed_after, 700ms);  // the idle limit, then the grace
    EXPECT_LE(*closed_after, 3s);
    EXPECT_NE(frame_types(received).find(frame_goaway), std::string::npos) << "no GOAWAY";
}

INSTANTIATE_TEST_SUITE_P(
    Http2, IdleHttp2Connection,
    ::testing::Values(IdleCase{"half_open_stream", false, false, false},
                      IdleCase{"response_blocked_by_flow_control", true, true, false},
                      IdleCase{"half_open_stream_with_pings", false, false, true}),
    [](const auto& test) { return test.param.name; });

// --- HTTP/1 ------------------------------------------------------------------------------------

// A client that waited between requests, then stops reading a response too large for the socket
// buffers, is dropped when the write limit passes, not when the longer keep-alive limit would.
TEST(Http1Connection, WriteLimitHoldsAfterAKeepAliveWait) {
    constexpr std::size_t large = 16 * 1024 * 1024;
    net::ServerSettings settings;
    settings.connection.client_timeout = 300ms;
    settings.connection.keep_alive = 20s;
    settings.connection.write_timeout = 300ms;
    LoopbackWorker worker(settings, [](const net::HttpRequest& request) {
        return net::HttpResponse{200, std::string(request.path == "/large" ? large : 2, 'x'),
                                 std::nullopt};
    });
    auto client = worker.connect("http/1.1", 4096);
    ASSERT_EQ(client->protocol(), "http/1.1");

    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string first;
    for (auto until = Clock::now() + 3s;
         first.find("\r\n\r\nxx") == std::string::npos && Clock::now() < until;) {
        auto bytes = client->receive(100ms);
        ASSERT_TRUE(bytes.has_value()) << "closed after " << first;
        first += *bytes;
    }
    ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;

    std::this_thread::sleep_for(700ms);  // past the first request's limit: a keep-alive wait
    ASSERT_TRUE(client->send("GET /large HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(2s);  // not reading

    std::size_t received = 0;
    bool closed = false;
    for (auto until = Clock::now() + 10s; !closed && Clock::now() < until;) {
        auto bytes = client->receive(200ms);
        closed = !bytes.has_value();
        received += bytes ? bytes->size() : 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(received, large) << "the whole response went out: the write was never cut off";
}

// --- Limits that measure the client, not the worker --------------------------------------------

// An application whose "/slow" keeps the worker's only thread busy, as a worker behind on a burst
// of handshakes would be.
constexpr auto busy_for = 800ms;

// `slow_begun` (if any) counts the "/slow" requests the worker has begun.
net::Application busy_on_slow(std::atomic<int>* slow_begun = nullptr) {
    return [slow_begun](const net::HttpRequest& request) {
        if (request.path == "/slow") {
            if (slow_begun != nullptr) {
                slow_begun->fetch_add(1);
            }
            std::this_thread::sleep_for(busy_for);
        }
        return net::HttpResponse{200, "ok", std::nullopt};
    };
}

// Whether a GET on the connection is answered 200 within a few seconds.
bool answered(TlsClient& client, const std::string& path = "/") {
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n")) {
        return false;
    }
    std::string received;
    for (auto until = Clock::now() + 5s;
         received.find("\r\n\r\nok") == std::string::npos && Clock::now() < until;) {
        auto bytes = client.receive(100ms);
        if (!bytes) {
            break;
        }
        received += *bytes;
    }
    return received.rfind("HTTP/1.1 200", 0) == 0 && received.find("ok") != std::string::npos;
}

// The beginning of a TLS record that never completes: the handshake waits for the rest.
bool send_stalled_record(int socket) {
    const char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    return ::send(socket, partial, sizeof partial, MSG_NOSIGNAL) == sizeof partial;
}

// Whether the server has closed the socket, within the client's bound: a read sees the end.
bool closed_by_server(int socket) {
    char byte = 0;
    return ::recv(socket, &byte, 1, 0) <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

// Whether the server still holds the socket open: nothing to read, and no end.
bool still_open(int socket) {
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A handshake that has taken in nothing for the stall minimum gives its place to a newcomer that
// needs it: its slot when all are taken, its address's place when that address is at its bound.
// Nothing stalled for the minimum: a newcomer over its address's bound is refused. Each case
// waits past the stall minimum; the handshake limit is far beyond the client's own bound.
TEST(HandshakeLimit, AStalledHandshakeGivesItsPlaceToANewcomerThatNeedsIt) {
    struct Case {
        const char* name;
        std::size_t slots;
        std::size_t per_address;  // every connection comes from 127.0.0.1
        std::chrono::milliseconds stall;
        bool newcomer_served;
    };
    const Case cases[] = {
        {"all slots taken", 1, 2, 100ms, true},
        {"its address at its bound", 4, 1, 100ms, true},
        {"its address at its bound, nothing stalled yet", 4, 1, std::chrono::hours(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::ServerSettings settings;
        settings.max_handshakes_per_worker = c.slots;
        settings.max_handshakes_per_address = c.per_address;
        settings.handshake_stall = c.stall;
        settings.connection.handshake_timeout = 60s;
        LoopbackWorker worker(settings, busy_on_slow());
        const int stalled = worker.open();
        ASSERT_TRUE(send_stalled_record(stalled));
        ASSERT_TRUE(wait_until([&worker] {
            return worker.on_loop([](net::Worker& w) { return w.handshakes().in_use(); }) == 1;
        })) << "the stalled handshake never took its slot";
        // Time itself is what the rule measures: the handshake reads nothing for longer than the
        // stall minimum of the first two cases, and far less than the third's.
        std::this_thread::sleep_for(300ms);

        auto newcomer = worker.start_tls(worker.open(), "http/1.1");
        EXPECT_EQ(newcomer != nullptr, c.newcomer_served);
        if (c.newcomer_served) {
            EXPECT_TRUE(closed_by_server(stalled)) << "the stalled handshake kept its place";
            EXPECT_TRUE(answered(*newcomer));
        } else {
            EXPECT_TRUE(still_open(stalled)) << "a handshake was displaced before its stall";
        }
        ::close(stalled);
    }
}

// A limit that passes while the client's bytes wait unread, because the worker was busy, does not
// end the connection.
TEST(ClientLimits, APassedLimitWithTheClientsBytesWaitingUnreadIsTheWorkersDelay) {
    net::ServerSettings settings;
    settings.connection.first_byte_timeout = 300ms;
    settings.connection.client_timeout = 300ms;
    std::atomic<int> slow_begun{0};
    LoopbackWorker worker(settings, busy_on_slow(&slow_begun));
    const auto busy_with = [&slow_begun](int requests) {
        return wait_until([&slow_begun, requests] { return slow_begun.load() == requests; });
    };

    // First bytes: the ClientHello arrives in time but the worker reads it after the limit.
    {
        auto busy = worker.connect("http/1.1");
        const int socket = worker.open();
        // Runs after the hand-over on the worker's loop: the first-byte limit is armed.
        worker.on_loop([](net::Worker&) { return true; });
        ASSERT_TRUE(busy->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_TRUE(busy_with(1));
        auto client = worker.start_tls(socket, "http/1.1");
        ASSERT_NE(client, nullptr) << "closed by the first-byte limit";
        EXPECT_TRUE(answered(*client));
    }

    // First request: its limit is seen by the worker between two busy spells, while the request
    // that came during the second waits unread.
    {
        auto client = worker.connect("http/1.1");
        auto first_busy = worker.connect("http/1.1");
        auto second_busy = worker.connect("http/1.1");
        const auto started = Clock::now();
        ASSERT_TRUE(first_busy->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_TRUE(busy_with(2));
        ASSERT_TRUE(second_busy->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
        std::this_thread::sleep_until(started + busy_for + busy_for / 4);
        EXPECT_TRUE(answered(*client)) << "answered 408 or closed";
    }
}

// --- Graceful stop -----------------------------------------------------------------------------

// A graceful stop closes the connections that have not begun their handshake at once, whether they
// wait for their first bytes or for a handshake slot, and any handed over after it began; a
// handshake under way keeps the worker until it ends. Every limit is a minute: a connection closed
// within the client's bound was closed by the stop.
TEST(GracefulStop, ClosesConnectionsThatHaveNotBegunTheirHandshakeAtOnce) {
    net::ServerSettings settings;
    settings.max_handshakes_per_worker = 1;
    settings.max_handshakes_per_address = 4;
    settings.handshake_stall = std::chrono::hours(1);
    settings.connection.first_byte_timeout = 60s;
    settings.connection.handshake_timeout = 60s;
    settings.graceful_shutdown_timeout = 60s;
    LoopbackWorker worker(settings, busy_on_slow());
    const auto in_slots = [&worker] {
        return worker.on_loop([](net::Worker& w) { return w.handshakes().in_use(); });
    };
    const auto waiting = [&worker] {
        return worker.on_loop([](net::Worker& w) { return w.handshakes().waiting(); });
    };

    const int under_way = worker.open();
    ASSERT_TRUE(send_stalled_record(under_way));
    ASSERT_TRUE(wait_until([&] { return in_slots() == 1; }));
    const int queued = worker.open();
    ASSERT_TRUE(send_stalled_record(queued));
    ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
    const int silent = worker.open();

    worker.stop_gracefully();
    const int late = worker.open();
    EXPECT_TRUE(closed_by_server(queued)) << "waiting for a slot";
    EXPECT_TRUE(closed_by_server(silent)) << "waiting for its first bytes";
    EXPECT_TRUE(closed_by_server(late)) << "handed over after the stop began";
    EXPECT_TRUE(still_open(under_way)) << "a handshake under way was cut off";
    EXPECT_FALSE(worker.ended());

    ::close(under_way);  // its handshake fails: the worker's last connection ends
    EXPECT_TRUE(wait_until([&] { return worker.ended(); }));
    for (int socket : {queued, silent, late}) {
        ::close(socket);
    }
}

}  // namespace
}  // namespace ostiar
