#include "app/routes.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/config.hpp"
#include "dcu/registry.hpp"
#include "log_capture.hpp"
#include "net/http/traffic_counters.hpp"

namespace ostiar {
namespace {

using namespace ostiar::net;

std::uint64_t counted(const TrafficTotals& totals, std::string_view route) {
    std::uint64_t sum = 0;
    for (const RequestCount& count : totals.requests) {
        if (count.route == route) {
            sum += count.count;
        }
    }
    return sum;
}

// The counters' labels come from the route table: every path that routes to a handler, whether
// listed here or added to the table later, is counted under its own name, never as "other".
TEST(RouteTable, EveryRoutedPathIsCountedUnderItsOwnPath) {
    testing::LogCapture log;  // the handlers log their refusals
    auto [sender, receiver] = core::make_channel<dcu::Notification>();
    dcu::SharedRegistry shared(dcu::get_dcu_config(core::SystemConfig{}), std::move(sender),
                               dcu::master_only_snapshot({}));

    // The service's routes, and whatever else the table holds.
    std::vector<std::string> paths = {"/", "/heartbeat", "/card_auth_req", "/event"};
    for (const std::string& path : app::route_paths()) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    }
    paths.push_back("/nothing");  // not a route: counted as "other"

    set_counted_routes(app::route_paths());
    const TrafficTotals before = read_traffic_totals();
    std::unordered_set<std::string> routed;
    for (const std::string& path : paths) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        const HttpResponse response = app::route_request(request, shared, core::system_clock());
        if (response.status != 404) {
            routed.insert(path);
        }
        count_request(request, response.status);
    }
    const TrafficTotals after = read_traffic_totals();

    EXPECT_EQ(routed.size(), paths.size() - 1) << "each of them routes to a handler";
    for (const std::string& path : routed) {
        EXPECT_EQ(counted(after, path) - counted(before, path), 1u) << path;
    }
    EXPECT_EQ(counted(after, "other") - counted(before, "other"), 1u) << "only /nothing";
}

}  // namespace
}  // namespace ostiar
