/*
 * Feeds query strings to the function that sets or ends a DCU's maintenance, and checks the HTTP
 * answer, the registry and the log together. The registry holds door-1, already in maintenance for
 * ten more minutes, and door-2, which is in none; a refused query must leave both as they were.
 * The table of cases at the end supplies query, status, body and the end expected for door-1, so a
 * new rule needs a new row and no new test code.
 */
#include "app/maintenance_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "registry_config.hpp"

namespace ostiar {
namespace {

using namespace std::chrono_literals;

struct MaintenanceQueryCase {
    std::string name;
    std::string query;
    unsigned status;
    std::string body;
    std::optional<std::chrono::seconds> until;  // of door-1 after it, from the fake clock's now
};

class MaintenanceQueries : public ::testing::TestWithParam<MaintenanceQueryCase> {};

// The fake clock's now plus an hour, in seconds since the epoch, and as the answer writes it.
const std::string an_hour_later = std::to_string(1'772'719'402 + 3600);
// 1'772'719'402 is 14:03:22 on that day, and 3600 s more make it 15:03:22; this text and the sum
// above must move together.
const std::string an_hour_later_text = "2026-03-05T15:03:22Z";

TEST_P(MaintenanceQueries, SetOrClearOnlyWhatTheyName) {
    const MaintenanceQueryCase& c = GetParam();
    testing::LogCapture log;
    testing::FakeClock clock;
    auto [sender, receiver] = core::make_channel<dcu::Notification>();
    dcu::SharedRegistry shared(dcu::get_dcu_config(testing::config_with({{.id_string = "door-1"},
                                                                         {.id_string = "door-2"}}),
                                                   clock.clock()),
                               std::move(sender), dcu::master_only_snapshot({}));
    // The 600 s in the refused rows are these ten minutes: the value must survive a refusal, where
    // a nullopt would mean that the query had cleared it.
    shared.registry.at("door-1").maintenance_until = clock.utc_now + 10min;
    const net::HttpResponse response =
        app::apply_maintenance_request(shared, c.query, clock.utc_now);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body + "\n");
    const std::optional<core::UtcTime> expected =
        c.until ? std::optional(clock.utc_now + *c.until) : std::nullopt;
    EXPECT_EQ(shared.registry.at("door-1").maintenance_until, expected);
    EXPECT_EQ(shared.registry.at("door-2").maintenance_until, std::nullopt);
    const std::vector<testing::LogLine> lines = log.take();
    if (c.status == 200) {
        // The answer's text, without its newline, is also the one line logged; a refusal must log
        // nothing.
        EXPECT_EQ(lines, std::vector{testing::info(c.body)});
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

// Passed asks for exactly the clock's now, which is refused: an end must lie after now. EncodedId
// needs %2D decoded to '-' before door-1 is looked up.
INSTANTIATE_TEST_SUITE_P(
    MaintenanceRequest, MaintenanceQueries,
    ::testing::Values(
        MaintenanceQueryCase{"Set", "dcu=door-1&until=" + an_hour_later, 200,
                             "DCU door-1 in maintenance until " + an_hour_later_text +
                                 ": its changes are not mailed",
                             3600s},
        MaintenanceQueryCase{"End", "dcu=door-1&end", 200, "DCU door-1 out of maintenance",
                             std::nullopt},
        MaintenanceQueryCase{"EncodedId", "dcu=door%2D1&end", 200, "DCU door-1 out of maintenance",
                             std::nullopt},
        MaintenanceQueryCase{"Unknown", "dcu=door-9&end", 404, "DCU door-9 is not configured",
                             600s},
        MaintenanceQueryCase{"Passed", "dcu=door-1&until=1772719402", 400,
                             "2026-03-05T14:03:22Z has passed", 600s},
        MaintenanceQueryCase{"NotSeconds", "dcu=door-1&until=tomorrow", 400,
                             "until needs the seconds since the epoch", 600s},
        MaintenanceQueryCase{"BothUntilAndEnd", "dcu=door-1&end&until=" + an_hour_later, 400,
                             "the query needs dcu=ID and either until=SECONDS or end", 600s},
        MaintenanceQueryCase{"NoId", "until=" + an_hour_later, 400,
                             "the query needs dcu=ID and either until=SECONDS or end", 600s},
        MaintenanceQueryCase{"Repeated", "dcu=door-1&dcu=door-2&end", 400,
                             "unexpected or repeated field dcu", 600s}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ostiar
