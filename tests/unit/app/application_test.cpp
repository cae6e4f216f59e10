/*
 * Calls the application with hand-made HttpRequest values and checks status, body, content type
 * and the exact log lines of the answers. The Routing fixture builds the application over a shared
 * registry with one DCU and keeps the registry and the notification receiver at hand, so tests can
 * see what a request changed. The parameterised suites derive from it. The order of the log lines
 * matters, since it shows which step ran and which failure won. Taking the captured log also
 * empties it, so a test that sends several requests takes the lines between them.
 */
#include "app/application.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "log_capture.hpp"
#include "net/test_certificate.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::net;
using namespace ostiar::dcu;
using namespace ostiar::app;

using testing::debug;
using testing::error;
using testing::info;
using testing::LogLine;

// The common name has the form id@address, and the address part must equal the peer's address. The
// port plays no part in the comparison.
const LogLine invalid_identity =
    error("Error DCU provided invalid identity: certificate door-1@127.0.0.1 used from 127.0.0.2");
// Logged when a request carries no certificate slot, that is, when peer_certificate is null.
const LogLine no_slot = error("Error identifying reader: No request extension");
const LogLine internal_error = error("Internal Server Error: \"\"");

// One configured DCU, door-1, whose certificate names 127.0.0.1; requests come from 127.0.0.1
// unless a test moves them. The application is built the way a worker builds it.
class Routing : public ::testing::Test {
  protected:
    Routing() {
        SystemConfig config;
        // The 7 comes back as the timeout in the answer to a granted card.
        config.dcu_list = {{"door-1", 7}};
        auto [sender, receiver] = make_channel<Notification>();
        // Kept in the fixture so the heartbeat test can look for the notification its request
        // sends. The optional lets the member exist before the channel does.
        receiver_.emplace(std::move(receiver));
        // Held by the fixture as well as by the application, so tests can read the registry's
        // state after a request.
        shared_ = std::make_shared<SharedRegistry>(
            get_dcu_config(config), std::move(sender),
            master_only_snapshot(std::vector<std::string>{"DEADBEEF"}));
        application_ = make_application_factory(shared_)();
    }

    // With its defaults this describes door-1 calling from the address its certificate names, so
    // identification succeeds. Tests then spoil one thing at a time.
    HttpRequest request(std::string method, std::string path, std::string query = {},
                        std::string common_name = "door-1@127.0.0.1",
                        std::string peer = "127.0.0.1:40312") {
        HttpRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.query = std::move(query);
        r.peer_certificate = testing::slot_with_common_names({common_name});
        r.peer_address = parse_socket_address_v4(peer);
        return r;
    }

    HttpRequest from_elsewhere(std::string path, std::string query = {}) {
        return request("GET", std::move(path), std::move(query), "door-1@127.0.0.1",
                       "127.0.0.2:40312");
    }

    SharedRegistryHandle shared_;
    std::optional<Receiver<Notification>> receiver_;
    Application application_;
    testing::LogCapture log_;
};

// Successful identification compares the addresses first and logs the id second.
const std::vector<LogLine> identified_door_1{debug("CN[1] 127.0.0.1 == 127.0.0.1"),
                                             debug("DCU id_string: 'door-1'")};

// After a failed comparison the id line is missing: the second line is the error instead.
const std::vector<LogLine> mismatch{debug("CN[1] 127.0.0.1 == 127.0.0.2"), invalid_identity};

struct Unrouted {
    std::string method;
    std::string path;
};

// The quotes make an empty path visible in a failure report.
std::ostream& operator<<(std::ostream& out, const Unrouted& c) {
    return out << c.method << " '" << c.path << "'";
}

// Routing is a plain fixture without a parameter, so the suites that need one add
// WithParamInterface beside it.
class NotFound : public Routing, public ::testing::WithParamInterface<Unrouted> {};

// Routing comes before identification and query parsing: a request that matches no route gets a
// bare 404, without even a content type.
TEST_P(NotFound, Is404WithoutIdentificationOrLog) {
    HttpRequest r = request(GetParam().method, GetParam().path, "card_uid=x");
    r.peer_certificate = nullptr;  // identification would log an error if it ran
    HttpResponse response = application_(r);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.content_type, std::nullopt);
    EXPECT_TRUE(log_.take().empty());
}

// Method and path must match exactly, in letter case and slashes too. A known path with the wrong
// method is also a 404, not a 405, and HEAD does not fall back on the GET route. Test names may
// hold only letters, digits and underscores, so the path is left out and the index keeps them
// distinct, as in GET_5 for '/heartbeat/'.
INSTANTIATE_TEST_SUITE_P(
    Routing, NotFound,
    ::testing::Values(Unrouted{"HEAD", "/"}, Unrouted{"POST", "/heartbeat"},
                      Unrouted{"PUT", "/event"}, Unrouted{"DELETE", "/card_auth_req"},
                      Unrouted{"get", "/"}, Unrouted{"GET", "/heartbeat/"},
                      Unrouted{"GET", "/Heartbeat"}, Unrouted{"GET", "//"},
                      Unrouted{"GET", "/event/"}, Unrouted{"GET", "/nothing"}, Unrouted{"GET", ""}),
    [](const auto& test) { return test.param.method + "_" + std::to_string(test.index); });

TEST_F(Routing, RootGreetsAnyIdentifiedCaller) {
    // The root asks only that the address fits: an id that is not configured, and even an empty
    // one, is greeted.
    for (const std::string common_name : {"door-1@127.0.0.1", "unknown@127.0.0.1", "@127.0.0.1"}) {
        HttpResponse response = application_(request("GET", "/", "x=1", common_name));
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, "Hi DCU");
        EXPECT_EQ(response.content_type, std::nullopt);
        auto lines = log_.take();
        ASSERT_EQ(lines.size(), 2u) << common_name;  // identification's own lines only
        // Only the first line is compared, because the second names the id, which differs from
        // round to round.
        EXPECT_EQ(lines[0], identified_door_1[0]);
    }
}

TEST_F(Routing, ARefusedIdentityIs401WithTheFailureLine) {
    for (const std::string path : {"/", "/heartbeat"}) {
        HttpResponse response = application_(from_elsewhere(path));
        EXPECT_EQ(response.status, 401u);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(log_.take(), (std::vector<LogLine>{mismatch[0], mismatch[1],
                                                     debug("Error in response: \"\"")}))
            << path;
    }
    // The refused heartbeat must leave no mark: door-1 still counts as not seen.
    EXPECT_EQ(shared_->registry.at("door-1").dcu_status, OnlineStatus::NotSeen);
}

struct RoutedRequest {
    std::string path;
    std::string query;
};

std::ostream& operator<<(std::ostream& out, const RoutedRequest& c) {
    return out << c.path << "?" << c.query;
}

class InternalError : public Routing, public ::testing::WithParamInterface<RoutedRequest> {};

// A missing certificate slot is treated as a server fault, not a refused caller, hence 500 and not
// 401. Two lines are expected: identification's own, then one for the 500 answer.
TEST_P(InternalError, WritesIdentificationsLineAndTheFrameworksLine) {
    HttpRequest r = request("GET", GetParam().path, GetParam().query);
    r.peer_certificate = nullptr;
    HttpResponse response = application_(r);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(log_.take(), (std::vector<LogLine>{no_slot, internal_error}));
}

// The queries given to the last two routes are valid on purpose, since a bad one would turn the
// answer into a 400.
INSTANTIATE_TEST_SUITE_P(Routing, InternalError,
                         ::testing::Values(RoutedRequest{"/", ""}, RoutedRequest{"/heartbeat", ""},
                                           RoutedRequest{"/card_auth_req", "card_uid=DEADBEEF"},
                                           RoutedRequest{"/event", "time=1&event=2&card_uid=x"}));

// The message turns up twice, in the response body behind a fixed prefix and in the closing debug
// line.
struct OrderCase {
    std::string path;
    std::string query;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const OrderCase& c) {
    return out << c.path << "?" << c.query;
}

class ArgumentOrder : public Routing, public ::testing::WithParamInterface<OrderCase> {};

// A request with two faults, a bad query and a refused identity, is answered for the query.
// Identification still runs and logs in between, so the log holds the query's line,
// identification's two lines and then the line for the 400 answer.
TEST_P(ArgumentOrder, TheQueryFailureWinsAfterIdentificationHasLogged) {
    const OrderCase& c = GetParam();
    const LogLine query_line =
        debug("Failed during Query extractor deserialization. Request path: \"" + c.path + "\"");
    const LogLine error_in_response = debug("Error in response: \"" + c.message + "\"");

    HttpResponse response = application_(from_elsewhere(c.path, c.query));
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "Query deserialize error: " + c.message);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(log_.take(),
              (std::vector<LogLine>{query_line, mismatch[0], mismatch[1], error_in_response}));

    // A 500 identification that loses to the query failure gets no framework line.
    HttpRequest no_certificate = request("GET", c.path, c.query);
    no_certificate.peer_certificate = nullptr;
    EXPECT_EQ(application_(no_certificate).status, 400u);
    EXPECT_EQ(log_.take(), (std::vector<LogLine>{query_line, no_slot, error_in_response}));
}

// The event code 256 is the smallest that no longer fits in eight bits. In the last case both time
// and event are missing, and time is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Routing, ArgumentOrder,
    ::testing::Values(OrderCase{"/card_auth_req", "", "missing field `card_uid`"},
                      OrderCase{"/card_auth_req", "card_uid=a&card_uid=b",
                                "duplicate field `card_uid`"},
                      OrderCase{"/event", "time=1&event=256&card_uid=x",
                                "number too large to fit in target type"},
                      OrderCase{"/event", "card_uid=x", "missing field `time`"}));

// The counterpart of the order test: once the query parses, the refused identity decides the
// answer.
TEST_F(Routing, AGoodQueryWithARefusedIdentityIs401) {
    for (const auto& [path, query] : {std::pair{"/card_auth_req", "card_uid=DEADBEEF"},
                                      std::pair{"/event", "time=17&event=3&card_uid=AB"}}) {
        HttpResponse response = application_(from_elsewhere(path, query));
        EXPECT_EQ(response.status, 401u) << path;
        EXPECT_EQ(log_.take(), (std::vector<LogLine>{mismatch[0], mismatch[1],
                                                     debug("Error in response: \"\"")}));
    }
}

TEST_F(Routing, HeartbeatReachesTheRegistryAndIgnoresTheQuery) {
    const auto before = std::chrono::system_clock::now();
    // The query is malformed on purpose; the heartbeat route does not parse it, so the answer must
    // still be 200.
    HttpResponse response = application_(request("GET", "/heartbeat", "time=x&card_uid"));
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(shared_->registry.at("door-1").dcu_status, OnlineStatus::Up);
    const std::string stamp(boost::json::parse(response.body).at("unix_timestamp").as_string());
    ASSERT_EQ(stamp.substr(0, 2), "0x");
    // The stamp is hexadecimal text for seconds since the epoch: '0x10' would be 16.
    const auto seconds = static_cast<std::int64_t>(std::stoull(stamp.substr(2), nullptr, 16));
    // Both bounds are cut to whole seconds like the stamp. With a start at 100.9 s, a stamp of 100
    // is right but would fall below an uncut bound.
    EXPECT_GE(seconds, std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count());
    EXPECT_LE(seconds, std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count());
    // The first heartbeat takes door-1 from not seen to up, and that change must have been sent
    // down the channel.
    ASSERT_TRUE(receiver_->try_receive().has_value());
}

TEST_F(Routing, CardAndEventRoutesReachTheirHandlers) {
    HttpResponse card = application_(request("GET", "/card_auth_req", "card_uid=DEADBEEF"));
    EXPECT_EQ(card.body, R"({"cmd":"granted","timeout":7})");
    // Drops the lines of the card request, so that those counted below belong to the event alone.
    log_.take();
    // The keys come in another order than in the logged event, and the unknown key 'extra' is
    // ignored.
    HttpResponse event =
        application_(request("GET", "/event", "card_uid=AB&event=3&time=17&extra=-1"));
    EXPECT_EQ(event.body, "OK");
    auto lines = log_.take();
    ASSERT_EQ(lines.size(), 3u);
    // Index 2, because identification's two lines come first.
    EXPECT_EQ(lines[2], info("DCU ID: door-1 - DcuEvent { time: 17, event: 3, card_uid: \"AB\" }"));
}

// Identification succeeds for door-9, as both debug lines show, and the refusal comes later, for
// lack of configuration. That is why this 401 has no content type and no 'Error in response' line,
// unlike the one for a refused identity.
TEST_F(Routing, AnUnconfiguredDcuIsNoArgumentFailure) {
    HttpResponse response = application_(request("GET", "/heartbeat", "", "door-9@127.0.0.1"));
    EXPECT_EQ(response.status, 401u);
    EXPECT_EQ(response.content_type, std::nullopt);
    EXPECT_EQ(log_.take(),
              (std::vector<LogLine>{debug("CN[1] 127.0.0.1 == 127.0.0.1"),
                                    debug("DCU id_string: 'door-9'"),
                                    error("DCU door-9 without configuration contacted server")}));
}

}  // namespace
}  // namespace ostiar
