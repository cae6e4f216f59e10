/*
 * Checks the process-wide traffic totals by difference: each test reads them, counts events from
 * several threads, and reads them again. This keeps a test independent of what others in the same
 * process counted. The threads are joined before the second read, so none of their counts is still
 * under way.
 */
#include "net/http/traffic_counters.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace ostiar::net;

// The counters are the process's own: each test reads how much they grew.
std::uint64_t requests(const TrafficTotals& totals, std::string_view route, HttpVersion version,
                       std::string_view status) {
    // A combination that has not occurred has no entry in the list, so a miss gives 0 and the
    // difference still works for its first request.
    for (const RequestCount& count : totals.requests) {
        if (count.route == route && count.version == version && count.status == status) {
            return count.count;
        }
    }
    return 0;
}

HttpRequest request_for(std::string path, HttpVersion version) {
    HttpRequest request;
    request.path = std::move(path);
    request.version = version;
    return request;
}

TEST(TrafficCounters, SumsTheRequestsOfEveryThreadByRouteProtocolAndStatus) {
    // A path must match one of these as a whole: "/heartbeat?x" is counted under "other" in spite
    // of its beginning.
    set_counted_routes({"/", "/heartbeat"});
    const TrafficTotals before = read_traffic_totals();
    auto work = [] {
        count_request(request_for("/heartbeat", HttpVersion::Http11), 200);
        count_request(request_for("/heartbeat", HttpVersion::Http2), 200);
        count_request(request_for("/heartbeat?x", HttpVersion::Http11), 200);  // not a route
        count_request(request_for("/", HttpVersion::Http10), 401);
        count_request(request_for("/", HttpVersion::Http11), 299);  // not a counted status
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    // This third run is on the test's own thread, after the other two have ended: a growth of 3 in
    // each row shows that counts outlive their thread.
    work();
    const TrafficTotals after = read_traffic_totals();

    const struct {
        std::string_view route;
        HttpVersion version;
        std::string_view status;
    } expected[] = {
        {"/heartbeat", HttpVersion::Http11, "200"}, {"/heartbeat", HttpVersion::Http2, "200"},
        {"other", HttpVersion::Http11, "200"},      {"/", HttpVersion::Http10, "401"},
        {"/", HttpVersion::Http11, "other"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(requests(after, e.route, e.version, e.status) -
                      requests(before, e.route, e.version, e.status),
                  3u)
            << e.route << " " << to_string(e.version) << " " << e.status;
    }
    for (const RequestCount& count : after.requests) {
        EXPECT_NE(count.count, 0u) << "only combinations that occurred are listed";
    }
}

TEST(TrafficCounters, OpenConnectionsAreOpenedMinusClosedAcrossThreads) {
    const TrafficTotals before = read_traffic_totals();
    std::thread opener([] {
        for (int i = 0; i < 5; ++i) {
            count_connection_opened();
        }
    });
    opener.join();
    std::thread closer([] {
        count_connection_closed();
        count_connection_closed();
    });
    closer.join();
    count_handshake_completed();
    count_handshake_failed(HandshakeFailureKind::revoked);
    const TrafficTotals after = read_traffic_totals();
    // One thread opened 5 and a different one closed 2, so just the two taken together give 3.
    EXPECT_EQ(after.open_connections - before.open_connections, 3u);
    EXPECT_EQ(after.handshakes_completed - before.handshakes_completed, 1u);
    // Failures are held by kind, with the enum's value as the index.
    const auto revoked = static_cast<std::size_t>(HandshakeFailureKind::revoked);
    EXPECT_EQ(after.handshakes_failed[revoked] - before.handshakes_failed[revoked], 1u);
}

}  // namespace
}  // namespace ostiar
