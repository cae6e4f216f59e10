// The server's stop sequence with a worker that has died: the stop must neither wait for the dead
// worker nor count it twice.
#include "net/server.hpp"
#include "net/http/traffic_counters.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>

#include "log_capture.hpp"
#include "net/loopback_worker.hpp"
#include "net/running_server.hpp"
#include "wait_until.hpp"

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;
using testing::connect_to;
using testing::RunningServer;
using testing::wait_until;

Application answering_application() {
    return [](const HttpRequest&) { return HttpResponse{}; };
}

// A TCP connection that sends nothing.
class SilentClient {
  public:
    explicit SilentClient(std::uint16_t port) {
        boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), port);
        socket_.connect(server);
    }
    // Whether the server has closed it by now.
    bool closed_by_server() {
        pollfd polled{socket_.native_handle(), POLLIN, 0};
        char byte = 0;
        return ::poll(&polled, 1, 0) == 1 &&
               ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
};

std::size_t count_matching(const std::vector<testing::LogLine>& lines, const std::string& pattern) {
    const std::regex regex(pattern);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
        return std::regex_match(line.text, regex);
    }));
}

// The lines logged so far, once one matches `pattern` (at most 5 s later).
std::vector<testing::LogLine> wait_for_line(testing::LogCapture& log,
                                            std::vector<testing::LogLine>& seen,
                                            const std::string& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count_matching(seen, pattern) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        auto more = log.take();
        seen.insert(seen.end(), more.begin(), more.end());
    }
    return seen;
}

std::uint16_t local_port_of(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct TcpQueues {
    unsigned long unacknowledged = 0;  // sent, not yet acknowledged by the peer
    unsigned long unread = 0;          // received, not yet read by the socket's owner
};

// The queues of the loopback TCP socket from `local_port` to `remote_port`, as the kernel's table
// of TCP sockets shows them; none while no such socket is listed.
std::optional<TcpQueues> tcp_queues(std::uint16_t local_port, std::uint16_t remote_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned local = 0, remote = 0;
        TcpQueues queues;
        // "  sl: local_ip:port remote_ip:port state tx_queue:rx_queue ...", in hexadecimal.
        if (std::sscanf(line.c_str(), " %*u: %*8x:%4x %*8x:%4x %*2x %8lx:%8lx", &local, &remote,
                        &queues.unacknowledged, &queues.unread) == 4 &&
            local == local_port && remote == remote_port) {
            return queues;
        }
    }
    return std::nullopt;
}

// Whether the server has read every byte `client` sent: the server acknowledged them (so they
// reached it) and its end holds none unread.
bool server_read_all_of(std::uint16_t server_port, int client) {
    const std::uint16_t client_port = local_port_of(client);
    const auto sent = tcp_queues(client_port, server_port);
    const auto received = tcp_queues(server_port, client_port);
    return sent && sent->unacknowledged == 0 && received && received->unread == 0;
}

ServerSettings two_workers() {
    ServerSettings settings;
    settings.workers = 2;
    settings.connection.first_byte_timeout = 1s;
    return settings;
}

TEST(ServerStop, SigtermWhileAWorkerIsDeadStopsTheServer) {
    testing::LogCapture log;
    std::atomic<int> built{0};
    ApplicationFactory factory = [&built]() -> Application {
        if (built++ == 0) {
            throw std::runtime_error("no registry");
        }
        return answering_application();
    };
    RunningServer server(two_workers(), factory);

    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(server.stops_within(5s));
    const auto lines = log.take();
    EXPECT_EQ(count_matching(lines, "Worker [01] failed: no registry"), 1u);
    EXPECT_EQ(count_matching(lines, "Shutting down worker, 0 connections"), 1u);
}

TEST(ServerStop, AWorkerThatDiesWhileDrainingIsCountedOnceAndTheOthersAreWaitedFor) {
    testing::LogCapture log;
    std::promise<void> die;
    std::shared_future<void> dying = die.get_future().share();
    std::atomic<int> built{0};
    ApplicationFactory factory = [&built, dying]() -> Application {
        if (built++ == 0) {
            dying.wait();  // this worker's loop never runs; it dies once the drain has begun
            throw std::runtime_error("no registry");
        }
        return answering_application();
    };
    RunningServer server(two_workers(), factory);
    // Handed out in turn: one connection to each worker. The living worker's is closed after
    // the first-byte limit (1 s) and only then may that worker stop.
    const auto open_before = read_traffic_totals().open_connections;
    SilentClient first(server.port());
    SilentClient second(server.port());
    // The stop must find both connections handed over, however slow the accept thread is.
    wait_until([&] { return read_traffic_totals().open_connections >= open_before + 2; });

    std::vector<testing::LogLine> lines;
    ::kill(::getpid(), SIGTERM);
    wait_for_line(log, lines, "Graceful worker shutdown, 1 connections");
    die.set_value();

    ASSERT_TRUE(server.stops_within(10s));
    EXPECT_TRUE(first.closed_by_server() || second.closed_by_server())
        << "the server stopped before its living worker had drained";
    auto rest = log.take();
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(count_matching(lines, "Worker [01] failed: no registry"), 1u);
    EXPECT_EQ(count_matching(lines, "Graceful worker shutdown, 1 connections"), 1u);
}

// A connection that speaks while every handshake slot is taken, by a handshake that has not
// stalled for long, waits for the slot and is served once it frees, not closed.
TEST(ServerAccept, AConnectionThatSpeaksWhileEverySlotIsTakenWaitsAndIsServed) {
    ServerSettings settings;
    settings.workers = 1;
    settings.max_handshakes_per_worker = 1;
    settings.max_handshakes_per_address = 2;  // both come from 127.0.0.1
    settings.connection.handshake_timeout = 500ms;
    RunningServer server(
        settings, [] { return answering_application(); },
        testing::loopback_detail::make_server_context());

    const int staller = connect_to(server.port());
    ASSERT_GE(staller, 0);
    const char partial_record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    ASSERT_EQ(::send(staller, partial_record, sizeof partial_record, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof partial_record));
    // Its bytes are read only by its handshake, which then holds the only slot.
    ASSERT_TRUE(wait_until([&] { return server_read_all_of(server.port(), staller); }))
        << "the worker never read the partial record";
    // Time, not a state: the staller's handshake limit frees the slot 500 ms after it began, and
    // the newcomer's own limit runs from its connect. Coming 300 ms later leaves it 300 ms of
    // handshake after the slot is free, even on a loaded machine.
    std::this_thread::sleep_for(300ms);

    const int socket = connect_to(server.port());
    ASSERT_GE(socket, 0);
    auto client_tls = testing::loopback_detail::make_client_context();
    core::SslPtr ssl(SSL_new(client_tls.get()));
    SSL_set_fd(ssl.get(), socket);
    testing::TlsClient client(socket, std::move(ssl));
    EXPECT_TRUE(client.handshake()) << "closed instead of waiting for the slot";
    ::close(staller);
}

// A worker full with one connection stops the accepting; each end of a connection must resume
// it, every time, or the next client waits in the backlog for good.
TEST(ServerAccept, EveryClosedConnectionResumesAnAcceptingPausedForRoom) {
    ServerSettings settings;
    settings.workers = 1;
    settings.max_connections_per_worker = 1;
    RunningServer server(
        settings, [] { return answering_application(); },
        testing::loopback_detail::make_server_context());
    auto client_tls = testing::loopback_detail::make_client_context();
    // The second of each pair is accepted only once the first has ended.
    int waiting = connect_to(server.port());
    ASSERT_GE(waiting, 0);
    for (int round = 0; round < 20; ++round) {
        const int next = connect_to(server.port());  // completes in the listen backlog
        ASSERT_GE(next, 0);
        {
            core::SslPtr ssl(SSL_new(client_tls.get()));
            SSL_set_fd(ssl.get(), waiting);
            testing::TlsClient client(waiting, std::move(ssl));  // closes it when done
            ASSERT_TRUE(client.handshake()) << "round " << round << ": never accepted";
        }
        waiting = next;
    }
    ::close(waiting);
}

// The only worker dies in a request: the next connection finds no living worker and is closed, and
// the accepting then waits until the replacement joins, which must resume it.
TEST(ServerAccept, TheOnlyWorkerDyingIsReplacedAndALaterConnectionServed) {
    ServerSettings settings;
    settings.workers = 1;
    // Room beside the dying connection, whose claim may outlive it until its worker is gone.
    settings.max_connections_per_worker = 4;
    settings.max_connections_per_address = 4;
    RunningServer server(
        settings,
        [] {
            return [](const HttpRequest& request) -> HttpResponse {
                if (request.path == "/die") {
                    throw std::runtime_error("fault in a handler");
                }
                return HttpResponse{};
            };
        },
        testing::loopback_detail::make_server_context());
    auto client_tls = testing::loopback_detail::make_client_context();
    auto tls_client = [&client_tls](int socket) {
        core::SslPtr ssl(SSL_new(client_tls.get()));
        SSL_set_fd(ssl.get(), socket);
        return std::make_unique<testing::TlsClient>(socket, std::move(ssl));
    };

    const int fatal = connect_to(server.port());
    ASSERT_GE(fatal, 0);
    auto killer = tls_client(fatal);
    ASSERT_TRUE(killer->handshake());
    ASSERT_TRUE(killer->send("GET /die HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The first connections after the death may be closed while the dead worker is replaced.
    bool served = false;
    // One may also be handed to the worker just before it dies, and then is never answered.
    for (int attempt = 0; attempt < 5 && !served; ++attempt) {
        const int socket = connect_to(server.port());
        ASSERT_GE(socket, 0);
        timeval bound{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        auto client = tls_client(socket);
        served = client->handshake();
    }
    EXPECT_TRUE(served) << "no connection accepted after the worker died";
}

// SIGHUPs that come while a reload runs lead to one more reload, not one per signal. A signal sent
// to the calling thread is handled before pthread_kill returns, so all three are queued during the
// first reload.
TEST(ServerReload, SighupsDuringAReloadLeadToExactlyOneMore) {
    std::atomic<int> reloads{0};
    auto reload = [&reloads] {
        const int number = ++reloads;
        if (number == 1) {
            for (int i = 0; i < 3; ++i) {
                ::pthread_kill(::pthread_self(), SIGHUP);
            }
        } else if (number == 2) {
            // Queued behind any reload already due: a third would run before the stop.
            ::pthread_kill(::pthread_self(), SIGINT);
        }
    };
    RunningServer server(
        two_workers(), [] { return answering_application(); },
        SslContextPtr(SSL_CTX_new(TLS_server_method())), reload);

    ::kill(::getpid(), SIGHUP);

    ASSERT_TRUE(server.stops_within(10s));
    EXPECT_EQ(reloads.load(), 2);
}

}  // namespace
}  // namespace ostiar::net
