/*
 * Checks the JSON that doors_json builds for the doors page, parsed back so that values are
 * compared and not layout. One door has its optional fields filled and the other has almost none,
 * which shows what stands in for a missing value. Times in view.since belong to view.dcus by
 * position, while flapping names doors by id.
 */
#include "console/console_documents.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "audit/trail_fixture.hpp"

namespace ostiar {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The other fields keep their defaults, and the second door relies on that for its nulls.
dcu::DcuSnapshot console_door(const char* id, dcu::OnlineStatus status) {
    dcu::DcuSnapshot entry;
    entry.id = id;
    entry.status = status;
    return entry;
}

// What the doors page shows of each door, in the registry's order.
TEST(DoorsJson, EachDoorAsThePageShowsIt) {
    const testing::TrailTimeZone zone("UTC");
    const core::UtcTime now = testing::at();
    // An hour past the clock's epoch leaves room to subtract the age of a heartbeat.
    const core::MonotonicTime monotonic = core::MonotonicTime() + 1h;
    console::DoorsView view;
    view.now = now;
    view.now_monotonic = monotonic;
    dcu::DcuSnapshot up = console_door("door-b", dcu::OnlineStatus::Up);
    up.heard = true;
    up.last_seen = now - 7s;
    // 7500 ms must be shown as 7: the fraction is dropped, not rounded up to 8.
    up.last_seen_monotonic = monotonic - 7500ms;
    up.last_address = core::SocketAddressV4{{10, 0, 0, 5}, 40312};
    up.certificate_expiry = now + 24h;
    up.maintenance_until = now + 30min;
    dcu::DcuSnapshot down = console_door("<b>door-a</b>", dcu::OnlineStatus::Down);
    down.notify = false;
    down.maintenance_until = now - 1s;  // passed: no longer in maintenance
    view.dcus = {up, down};
    view.since = {now - 60s, now - 10s};
    view.flapping = {"<b>door-a</b>"};

    const json::value document = json::parse(console::doors_json(view));
    const json::array& doors = document.at("doors").as_array();
    ASSERT_EQ(doors.size(), 2u);
    const json::object& first = doors[0].as_object();
    EXPECT_EQ(first.at("id"), "door-b");
    EXPECT_EQ(first.at("state"), "Up");
    EXPECT_EQ(first.at("since"), "2027-01-05T07:59:00.000+00:00");
    EXPECT_EQ(first.at("last_seen"), "2027-01-05T07:59:53.000+00:00");
    EXPECT_EQ(first.at("seconds_since_heartbeat"), 7);
    EXPECT_EQ(first.at("address"), "10.0.0.5:40312");
    EXPECT_EQ(first.at("certificate_expiry"), "2027-01-06T08:00:00.000+00:00");
    // Maintenance is the end time while that lies ahead, and false once it has passed, as for the
    // second door.
    EXPECT_EQ(first.at("maintenance"), "2027-01-05T08:30:00.000+00:00");
    EXPECT_EQ(first.at("flapping"), false);
    EXPECT_EQ(first.at("notify"), true);
    const json::object& second = doors[1].as_object();
    // The id is data for the script, which shows it as text: kept as it came.
    EXPECT_EQ(second.at("id"), "<b>door-a</b>");
    EXPECT_EQ(second.at("state"), "Down");
    // The key must be present and null, because at() throws when a key is missing.
    EXPECT_TRUE(second.at("last_seen").is_null());
    EXPECT_TRUE(second.at("seconds_since_heartbeat").is_null());
    EXPECT_TRUE(second.at("address").is_null());
    EXPECT_EQ(second.at("maintenance"), false);
    EXPECT_EQ(second.at("flapping"), true);
    EXPECT_EQ(second.at("notify"), false);
}

}  // namespace
}  // namespace ostiar
