#include "dcu/endpoints.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_fixture.hpp"
#include "access/load_policy.hpp"
#include "dcu/registry_merge.hpp"
#include "fake_clock.hpp"
#include "registry_config.hpp"

namespace ostiar {
namespace {

using namespace ostiar::dcu;
using namespace std::chrono_literals;

access::PolicySnapshot site_policy(const std::string& access_toml = access_test::site_access_toml,
                                   const std::string& cards_csv = access_test::site_cards_csv) {
    auto loaded = access::parse_policy(access_toml, &cards_csv, access_test::site_masters,
                                       access_test::site_dcus);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&loaded)) {
        ADD_FAILURE() << access::describe(*problem);
        return master_only_snapshot({});
    }
    return std::get<access::LoadedPolicy>(loaded).policy;
}

core::UtcTime utc(const std::string& text) {
    return core::UtcTime(access_test::utc(text).time_since_epoch());
}

core::SystemConfig site_config() {
    return testing::config_with(
        {{"door-1", 7}, {"door-2", std::nullopt}, {"door-7", 0}, {"server-room", std::nullopt}});
}

// door-1 opens for 7 s, server-room for the global 5 s; the site policy of the access tests,
// decided in Europe/Berlin.
class CardEndpoint : public ::testing::Test {
  protected:
    CardEndpoint() {
        auto [sender, receiver] = core::make_channel<Notification>();
        receiver_.emplace(std::move(receiver));
        shared_ = std::make_unique<SharedRegistry>(get_dcu_config(site_config(), fake_.clock()),
                                                   std::move(sender), site_policy());
    }

    AuthReqResponse ask(const std::string& card, const std::string& dcu) {
        auto result = handle_card_auth_req(AuthReq{card}, Authorized{dcu}, *shared_, fake_.clock());
        EXPECT_TRUE(std::holds_alternative<AuthReqResponse>(result));
        return std::get<AuthReqResponse>(result);
    }

    const access_test::ScopedTimeZone zone_{"Europe/Berlin"};
    testing::FakeClock fake_;
    std::optional<core::Receiver<Notification>> receiver_;
    std::unique_ptr<SharedRegistry> shared_;
};

struct CardDecisionCase {
    std::string card;
    std::string dcu;
    std::string at;                        // UTC
    std::optional<std::uint16_t> timeout;  // none: denied
    CardDecision decision;
};

std::ostream& operator<<(std::ostream& out, const CardDecisionCase& c) {
    return out << c.card << " at " << c.dcu << " at " << c.at;
}

class CardEndpointDecisions : public CardEndpoint,
                              public ::testing::WithParamInterface<CardDecisionCase> {};

// The clock's UTC reading turned into Berlin's wall-clock time, the caller's id as the door, and
// the decision's detail handed back beside the reply.
TEST_P(CardEndpointDecisions, DecideAtTheClocksLocalTimeForTheCallingDoor) {
    const CardDecisionCase& c = GetParam();
    fake_.utc_now = utc(c.at) + 30s;
    const AuthReqResponse reply = ask(c.card, c.dcu);
    EXPECT_EQ(reply.cmd, c.timeout ? CardCommand::granted : CardCommand::denied);
    EXPECT_EQ(reply.timeout, c.timeout);
    EXPECT_EQ(reply.decision, c.decision);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, CardEndpointDecisions,
    ::testing::Values(
        // Monday 2027-03-01, CET: 18:59 is office time, 19:00 is not.
        CardDecisionCase{
            "SAM", "door-1", "2027-03-01T17:59Z", 7, {true, "group staff", "Sam Staff"}},
        CardDecisionCase{"SAM",
                         "door-1",
                         "2027-03-01T18:00Z",
                         std::nullopt,
                         {false, "outside schedule office", "Sam Staff"}},
        CardDecisionCase{
            "SAM", "server-room", "2027-03-01T23:00Z", 5, {true, "group it", "Sam Staff"}},
        CardDecisionCase{"SAM",
                         "door-7",
                         "2027-03-01T10:00Z",
                         std::nullopt,
                         {false, "no group for this door", "Sam Staff"}},
        CardDecisionCase{
            "BOB", "door-1", "2027-03-01T10:00Z", std::nullopt, {false, "blocked", "Bob Jones"}},
        CardDecisionCase{"MASTER", "door-7", "2027-12-25T02:00Z", 0, {true, "master card", ""}},
        CardDecisionCase{
            "NOBODY", "door-1", "2027-03-01T10:00Z", std::nullopt, {false, "unknown card", ""}},
        // The spring change: 01:59 CET is followed by 03:00 CEST, which 'late' (01:00-03:00)
        // no longer covers.
        CardDecisionCase{
            "WEEK", "door-1", "2027-03-28T00:59Z", 7, {true, "group weekend", "Wes End"}},
        CardDecisionCase{"WEEK",
                         "door-1",
                         "2027-03-28T01:00Z",
                         std::nullopt,
                         {false, "outside schedule late", "Wes End"}}));

// The local time is kept for a minute of the clock: every step to another minute, forward or back
// (a clock set by hand), decides at the new time.
TEST_F(CardEndpoint, EachMinuteOfTheClockIsDecidedAtItsOwnLocalTime) {
    struct Step {
        const char* at;
        std::chrono::seconds plus;
        bool granted;
    };
    const Step steps[] = {
        {"2027-03-01T17:59Z", 0s, true},   {"2027-03-01T17:59Z", 59s, true},
        {"2027-03-01T18:00Z", 0s, false},  {"2027-03-01T18:00Z", 59s, false},
        {"2027-03-01T17:59Z", 30s, true},  {"2027-03-02T17:59Z", 30s, true},
        {"2027-03-06T17:59Z", 30s, false},  // a Saturday
    };
    for (const Step& step : steps) {
        fake_.utc_now = utc(step.at) + step.plus;
        EXPECT_EQ(ask("SAM", "door-1").decision.granted, step.granted)
            << step.at << " + " << step.plus.count();
    }
}

// A reload swaps the whole policy: the next request is decided by the new one, and the detail of
// a decision made before stays readable after the old policy is gone.
TEST_F(CardEndpoint, AReplacedPolicyDecidesTheNextRequest) {
    fake_.utc_now = utc("2027-03-01T10:00Z");
    const AuthReqResponse before = ask("SAM", "door-1");
    ASSERT_EQ(before.cmd, CardCommand::granted);

    std::string blocked_cards = access_test::site_cards_csv;
    const std::string active = "SAM,Sam Staff,staff it,,,active";
    blocked_cards.replace(blocked_cards.find(active), active.size(),
                          "SAM,Sam Staff,staff it,,,blocked");
    apply_registry_replacement(*shared_, {get_dcu_config(site_config(), fake_.clock()),
                                          site_policy(access_test::site_access_toml, blocked_cards),
                                          configuration_order(site_config())});

    const AuthReqResponse after = ask("SAM", "door-1");
    EXPECT_EQ(after.cmd, CardCommand::denied);
    EXPECT_EQ(after.timeout, std::nullopt);
    EXPECT_EQ(after.decision, (CardDecision{false, "blocked", "Sam Staff"}));
    EXPECT_EQ(before.decision, (CardDecision{true, "group staff", "Sam Staff"}));
}

}  // namespace
}  // namespace ostiar
