/*
 * Replays a scripted series of calls against one registry and checks, call by call, whether the
 * caller is refused and which error lines are written. The heartbeat, card and event handlers
 * share that registry, and the fake clock is moved forward by each step's delay. A step builds on
 * the line times and counts left by those before it, so inserting, removing or reordering one can
 * change what later steps must expect.
 */
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "dcu/endpoints.hpp"
#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "registry_config.hpp"

namespace ostiar {
namespace {

using namespace ostiar::dcu;
using namespace std::chrono_literals;

enum class UnconfiguredCall { heartbeat, card, event };

struct UnconfiguredStep {
    std::chrono::seconds after;  // since the previous step
    std::string id;
    UnconfiguredCall call;
    std::vector<std::string> lines;  // the error lines this call writes
};

// door-1 is configured; door-9 and door-8 were removed and keep calling. Each removed id has a
// line at once, then one a minute that counts the calls between; every endpoint counts alike.
const std::vector<UnconfiguredStep> unconfigured_steps = {
    {0s,
     "door-9",
     UnconfiguredCall::heartbeat,
     {"DCU door-9 without configuration contacted server"}},
    {1s, "door-9", UnconfiguredCall::heartbeat, {}},
    {1s, "door-9", UnconfiguredCall::card, {}},
    {1s, "door-8", UnconfiguredCall::event, {"DCU door-8 without configuration contacted server"}},
    {1s, "door-9", UnconfiguredCall::event, {}},
    {1s, "door-1", UnconfiguredCall::heartbeat, {}},
    {54s, "door-9", UnconfiguredCall::heartbeat, {}},  // 59 s after its line
    {1s,
     "door-9",
     UnconfiguredCall::heartbeat,
     {"DCU door-9 without configuration contacted server (4 more since)"}},
    {1s, "door-8", UnconfiguredCall::heartbeat, {}},
    {60s, "door-9", UnconfiguredCall::card, {"DCU door-9 without configuration contacted server"}},
};

TEST(UnconfiguredCaller, OneLineAMinutePerIdWithTheCallsLeftOut) {
    testing::FakeClock fake;
    auto [sender, receiver] = core::make_channel<Notification>();
    SharedRegistry shared(get_dcu_config(testing::config_with({{"door-1", 5}}), fake.clock()),
                          std::move(sender), master_only_snapshot({}));
    testing::LogCapture log;
    for (std::size_t i = 0; i < unconfigured_steps.size(); ++i) {
        const UnconfiguredStep& step = unconfigured_steps[i];
        // Delays add up: door-9 writes at 0 s, stays silent at 1, 2, 4 and 59 s, and at 60 s
        // writes again with those 4 calls counted. Its next line, at 121 s, has no count because
        // it made no call in between. door-8 is silent at 61 s, 58 s after its own line.
        fake.advance(step.after);
        const Authorized who{step.id};
        bool refused = false;
        switch (step.call) {
            case UnconfiguredCall::heartbeat:
                refused = std::holds_alternative<NotConfigured>(
                    handle_heartbeat(who, shared, fake.clock()));
                break;
            case UnconfiguredCall::card:
                refused = std::holds_alternative<NotConfigured>(
                    handle_card_auth_req(AuthReq{"04A1"}, who, shared, fake.clock()));
                break;
            case UnconfiguredCall::event:
                refused = std::holds_alternative<NotConfigured>(
                    handle_event(DcuEvent{}, who, shared, fake.clock()));
                break;
        }
        // Silence in the log does not mean acceptance: a removed id gets NotConfigured on every
        // call, also when no line is due.
        EXPECT_EQ(refused, step.id != "door-1") << "step " << i;
        std::vector<std::string> errors;
        // Taken on each step, so the lines compared are those of this call; levels other than
        // error are ignored.
        for (const testing::LogLine& line : log.take()) {
            if (line.level == spdlog::level::err) {
                errors.push_back(line.text);
            }
        }
        EXPECT_EQ(errors, step.lines) << "step " << i;
    }
}

}  // namespace
}  // namespace ostiar
