/*
 * Checks what an application and the record functions leave in the audit trail: decision lines in
 * the log and rows in an SQLite database. The fixture opens a trail from the configuration under
 * test, ties an observer to it and builds the application with that observer, so requests reach
 * the trail by the same path as their answers. Starts, reloads, DCU changes and stops are recorded
 * by direct calls. Stored rows are read back only after stop_service_trail, the point by which
 * they must be in the database.
 */
#include "app/audit_trail.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "app/version.hpp"
#include "audit/trail_fixture.hpp"
#include "dcu/registry.hpp"
#include "log_capture.hpp"
#include "net/test_certificate.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;

// door-1 at 127.0.0.1 with the master card DEADBEEF, served by a worker's application that hands
// what it answers to `trail`.
class TrailedRouting : public ::testing::Test {
  protected:
    // A test must call this before get, since the fixture has no application until then. The
    // argument steers the trail alone; the DCU and the master card are fixed here. A further call
    // starts over with a new registry, channel and trail.
    void serve_with(const SystemConfig& trail_config) {
        SystemConfig config;
        config.dcu_list = {{"door-1", 7}};
        auto [sender, receiver] = make_channel<Notification>();
        receiver_.emplace(std::move(receiver));
        shared_ = std::make_shared<SharedRegistry>(
            get_dcu_config(config), std::move(sender),
            master_only_snapshot(std::vector<std::string>{"DEADBEEF"}));
        // Must come before the application is built, because the observer is made from this trail.
        trail_ = app::open_service_trail(trail_config);
        application_ = app::make_application_factory(shared_, app::route_observer(trail_))();
    }

    // The version is a parameter because it ends up in the protocol column of the stored row.
    net::HttpResponse get(std::string path, std::string query,
                          std::string common_name = "door-1@127.0.0.1",
                          net::HttpVersion version = net::HttpVersion::Http11) {
        net::HttpRequest r;
        r.method = "GET";
        r.path = std::move(path);
        r.query = std::move(query);
        r.version = version;
        r.peer_certificate = testing::slot_with_common_names({common_name});
        r.peer_address = parse_socket_address_v4("127.0.0.1:40312");
        return application_(r);
    }

    // The decision lines written since the last call.
    std::vector<std::string> card_lines() {
        std::vector<std::string> lines;
        // Taking empties the capture, so a second call sees only later lines. The filter drops
        // what identification and the handlers log.
        for (const testing::LogLine& line : log_.take()) {
            if (line.text.starts_with("card ")) {
                lines.push_back(line.text);
            }
        }
        return lines;
    }

    testing::LogCapture log_;
    SharedRegistryHandle shared_;
    std::optional<Receiver<Notification>> receiver_;
    std::shared_ptr<app::ServiceTrail> trail_;
    net::Application application_;
};

TEST_F(TrailedRouting, DecisionLinesFollowTheSettingWithoutATrail) {
    for (const bool decisions : {false, true}) {
        SystemConfig config;
        config.log.decisions = decisions;
        serve_with(config);
        (void)card_lines();
        // The trail object exists even without a database; only its writer is missing. Decision
        // lines in the log therefore do not depend on [audit].
        EXPECT_EQ(trail_->writer, nullptr) << "no [audit]: no writer";
        EXPECT_EQ(get("/card_auth_req", "card_uid=DEADBEEF").status, 200u);
        EXPECT_EQ(get("/card_auth_req", "card_uid=04A1").status, 200u);
        EXPECT_EQ(get("/card_auth_req", "card_uid=04A1", "door-9@127.0.0.1").status, 401u)
            << "an unconfigured DCU gets no decision";
        // The query has no card_uid, so there is no card to decide on and no line is expected.
        EXPECT_EQ(get("/card_auth_req", "nothing=1").status, 400u);
        const std::vector<std::string> expected =
            decisions ? std::vector<std::string>{"card dcu=door-1 uid=DEADBEEF result=granted "
                                                 "reason=\"master card\" from=127.0.0.1:40312",
                                                 "card dcu=door-1 uid=04A1 result=denied "
                                                 "reason=\"unknown card\" from=127.0.0.1:40312"}
                      : std::vector<std::string>{};
        EXPECT_EQ(card_lines(), expected) << "decisions = " << decisions;
    }
}

TEST_F(TrailedRouting, ARunningSettingFollowsAnAppliedReloadOnly) {
    serve_with(SystemConfig{});
    SystemConfig reloaded;
    reloaded.log.decisions = true;
    // The configuration passed here already asks for decision lines, but a failed reload must
    // leave the running setting off.
    app::record_reload(*trail_, app::ReloadResult::failed, reloaded, "refused");
    get("/card_auth_req", "card_uid=DEADBEEF");
    EXPECT_TRUE(card_lines().empty());
    app::record_reload(*trail_, app::ReloadResult::applied, reloaded, "reloaded");
    get("/card_auth_req", "card_uid=DEADBEEF");
    // One line and not two: the request sent after the failed reload is not logged later on.
    EXPECT_EQ(card_lines().size(), 1u);
}

// Each column of interest as text, NULL as "-", one string per row in chain order.
std::vector<std::string> stored_rows(const std::string& database) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // Read-only mode does not create a missing database, so a trail that was never written shows
    // up as a failure instead of an empty result.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database;
        // SQLite usually hands out a handle even when opening fails, and it has to be closed all
        // the same. Closing a null handle does nothing.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT kind, dcu, card, result, reason, holder, source, protocol, dcu_time, event_code, "
        "serving, action FROM audit_trail ORDER BY seq";
    // If this fails, the statement stays null, the loop below ends at once and the test goes on to
    // report missing rows.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // SQLite turns integers into text here, so event code 42 reads '42'. The pointer is
            // good only until the next step, so the text is copied into the row at once.
            const unsigned char* text = sqlite3_column_text(statement, column);
            row += column == 0 ? "" : "|";
            row += text != nullptr ? reinterpret_cast<const char*>(text) : "-";
        }
        rows.push_back(row);
    }
    // Before the close, because sqlite3_close refuses to close a connection that still has an open
    // statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

TEST_F(TrailedRouting, EveryKindOfRowIsStoredByTheStop) {
    testing::TrailDirectory directory;
    SystemConfig config;
    config.audit = AuditConfig{.database = directory.database(), .retention_days = 30};
    serve_with(config);
    ASSERT_NE(trail_->writer, nullptr);
    // The last argument is the serving state, stored as 1. Later dcu and lifecycle rows carry it
    // until record_serving changes it.
    app::record_start(*trail_, config, true);
    get("/card_auth_req", "card_uid=DEADBEEF", "door-1@127.0.0.1", net::HttpVersion::Http2);
    get("/card_auth_req", "card_uid=04A1");
    get("/card_auth_req", "card_uid=04A1", "door-9@127.0.0.1");  // not configured: no row
    get("/event", "time=100000000&event=42&card_uid=04A1");
    Notification down;
    down.subject = "DCU door-1 is DOWN";
    down.change.id = "door-1";
    // The stored result 'down' comes from this kind; the subject text does not appear in the row.
    down.change.kind = ChangeKind::Down;
    app::record_change(*trail_, down);
    app::record_flapping(*trail_, "door-1", true);
    app::record_flapping(*trail_, "door-1", false);
    app::record_change(*trail_, Notification{"summary", "text", {}});  // no change: no row
    // From here on the rows must show serving 0, although the calls that follow do not pass the
    // state themselves.
    app::record_serving(*trail_, false);
    // The kind is left at its default, and the row is expected to read 'up'.
    app::record_change(*trail_, Notification{"up", "up", {.id = "door-1"}});
    app::record_reload(*trail_, app::ReloadResult::failed, config, "Error: bad file");
    // Adds the closing 'stop' row itself, and must come before the database is read.
    app::stop_service_trail(*trail_);

    // Twelve columns to a row, in the order of the SELECT, with '-' for NULL. Rows that stem from
    // a request leave serving empty but carry source and protocol; the dcu and lifecycle rows do
    // the reverse. The door-9 request and the notification without a change are absent, which
    // leaves eleven rows.
    const std::vector<std::string> expected = {
        "lifecycle|-|-|applied|ostiar " + std::string(app::version()) +
            " started|-|-|-|-|-|1|start",
        "decision|door-1|DEADBEEF|granted|master card|-|127.0.0.1:40312|HTTP/2|-|-|-|-",
        "decision|door-1|04A1|denied|unknown card|-|127.0.0.1:40312|HTTP/1.1|-|-|-|-",
        "event|door-1|04A1|-|-|-|127.0.0.1:40312|HTTP/1.1|100000000|42|-|-",
        "dcu|door-1|-|down|-|-|-|-|-|-|1|-",
        "dcu|door-1|-|flapping begins|-|-|-|-|-|-|1|-",
        "dcu|door-1|-|flapping ends|-|-|-|-|-|-|1|-",
        "lifecycle|-|-|applied|the service address is not this host's|-|-|-|-|-|0|standing by",
        "dcu|door-1|-|up|-|-|-|-|-|-|0|-",
        "lifecycle|-|-|refused|Error: bad file|-|-|-|-|-|0|reload",
        "lifecycle|-|-|applied|ostiar stopped|-|-|-|-|-|0|stop",
    };
    EXPECT_EQ(stored_rows(directory.database()), expected);
    const app::AuditTotals totals = *app::audit_totals(*trail_);
    // The database is new, so the total equals the rows written here. Nothing queued and nothing
    // dropped means that the stop waited for all of them.
    EXPECT_EQ(totals.rows, expected.size());
    EXPECT_EQ(totals.queued, 0u);
    EXPECT_EQ(totals.dropped, 0u);
}

// Without [audit] the totals are absent, not zero, so a caller can tell 'no trail' from 'an empty
// trail'.
TEST_F(TrailedRouting, NoTrailHasNoCounts) {
    serve_with(SystemConfig{});
    EXPECT_FALSE(app::audit_totals(*trail_).has_value());
}

}  // namespace
}  // namespace ostiar
