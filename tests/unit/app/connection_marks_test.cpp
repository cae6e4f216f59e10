// What the DCU service tells the HTTP layer about the connection behind each answer: whether it
// must close (a certificate used away from its address) and whether the request identified a
// configured DCU at its own address (which earns the address the descriptor reserve).
#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "log_capture.hpp"
#include "net/test_certificate.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::net;
using namespace ostiar::dcu;

struct MarkCase {
    std::string name;
    std::string target;  // path, then the query after '?'
    std::string common_name;
    std::string peer;
    unsigned status;
    bool close_connection;
    bool identified_client;
};

std::ostream& operator<<(std::ostream& out, const MarkCase& c) {
    return out << c.name;
}

class ConnectionMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(ConnectionMarks, FollowTheIdentityOfTheCaller) {
    const MarkCase& c = GetParam();
    testing::LogCapture log;  // refusals and events log
    SystemConfig config;
    config.dcu_list = {{"door-1", 7}};
    auto [sender, receiver] = make_channel<Notification>();
    auto shared = std::make_shared<SharedRegistry>(
        get_dcu_config(config), std::move(sender),
        dcu::master_only_snapshot(std::vector<std::string>{"DEADBEEF"}));
    const Application application = app::make_application_factory(shared)();

    HttpRequest request;
    request.method = "GET";
    const RequestTarget target = split_target(c.target);
    request.path = target.path;
    request.query = target.query;
    request.peer_certificate = testing::slot_with_common_names({c.common_name});
    request.peer_address = parse_socket_address_v4(c.peer);

    const HttpResponse response = application(request);

    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.close_connection, c.close_connection);
    EXPECT_EQ(response.identified_client, c.identified_client);
}

const std::string door = "door-1@127.0.0.1";
const std::string own = "127.0.0.1:40312";
const std::string foreign = "127.0.0.2:40312";

INSTANTIATE_TEST_SUITE_P(
    App, ConnectionMarks,
    ::testing::Values(
        MarkCase{"heartbeat", "/heartbeat", door, own, 200, false, true},
        MarkCase{"card", "/card_auth_req?card_uid=DEADBEEF", door, own, 200, false, true},
        MarkCase{"event", "/event?time=1&event=2&card_uid=A", door, own, 200, false, true},
        // The root route does not look the id up: any certificate of the CA would do.
        MarkCase{"root", "/", door, own, 200, false, false},
        MarkCase{"unconfigured id", "/heartbeat", "door-9@127.0.0.1", own, 401, false, false},
        MarkCase{"malformed CN", "/heartbeat", "door-1", own, 500, false, false},
        MarkCase{"not found", "/nothing", door, foreign, 404, false, false},
        MarkCase{"heartbeat from elsewhere", "/heartbeat", door, foreign, 401, true, false},
        MarkCase{"root from elsewhere", "/", door, foreign, 401, true, false},
        MarkCase{"event from elsewhere", "/event?time=1&event=2&card_uid=A", door, foreign, 401,
                 true, false},
        // The query's 400 is the answer, yet the certificate was still used away from its
        // address.
        MarkCase{"bad query from elsewhere", "/card_auth_req", door, foreign, 400, true, false},
        MarkCase{"bad query at home", "/card_auth_req", door, own, 400, false, false}),
    [](const ::testing::TestParamInfo<MarkCase>& param_info) {
        std::string name;
        for (char ch : param_info.param.name) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

}  // namespace
}  // namespace ostiar
