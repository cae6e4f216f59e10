/*
 * Runs the heartbeat, card and event handlers against a small registry and checks four effects:
 * the HTTP response, the registry entry, the notifications sent and the log lines. The Endpoints
 * fixture owns the registry, the receiving end of the notification channel, a fake clock and the
 * log capture; tests move the clock or edit an entry, make a call, then drain the log and the
 * channel. Draining matters, because what one step leaves there would be counted in the next. The
 * last test swaps the logger for a probe to show that lines are written while the registry mutex
 * is held.
 */
#include "app/responses.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/json.hpp>

#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "received_notifications.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;
using namespace ostiar::app;
using net::HttpResponse;

using namespace std::chrono_literals;
using testing::debug;
using testing::error;
using testing::info;
using testing::LogLine;

// The endpoints as a DCU sees them: each domain result in its HTTP form.
HttpResponse heartbeat_response(const Authorized& who, SharedRegistry& shared, const Clock& clock) {
    return to_response(handle_heartbeat(who, shared, clock));
}
// The reply depends on both the card and the DCU: the card decides the command, the DCU's entry
// the timeout.
HttpResponse card_response(const AuthReq& request, const Authorized& who, SharedRegistry& shared,
                           const Clock& clock) {
    return to_response(handle_card_auth_req(request, who, shared, clock));
}
// The limit of the unconfigured line runs on the clock given: the tests' own, when they count.
HttpResponse event_response(const DcuEvent& event, const Authorized& who, SharedRegistry& shared,
                            const Clock& clock = core::system_clock()) {
    return to_response(handle_event(event, who, shared, clock));
}

// The fake clock's starting time as the log prints it. Entries are created with this clock, so it
// is their last_seen until the first heartbeat.
constexpr auto build_time = "2026-03-05T14:03:22Z";

// door-1 has its own door timeout (7), door-2 takes the global one (5), door-0 has 0.
class Endpoints : public ::testing::Test {
  protected:
    // Entries take their starting times from the fake clock, which makes the first "Reader config"
    // line and the first absence predictable. The two UIDs in the snapshot are the only cards that
    // the tests expect to be granted.
    Endpoints() {
        SystemConfig config;
        config.global.dcu.door_timeout = 5;
        config.dcu_list = {{"door-1", 7}, {"door-2", std::nullopt}, {"door-0", 0}};
        auto [sender, receiver] = make_channel<Notification>();
        receiver_.emplace(std::move(receiver));
        shared_ = std::make_shared<SharedRegistry>(
            get_dcu_config(config, fake_.clock()), std::move(sender),
            master_only_snapshot(std::vector<std::string>{"04A1B2C3D4E5F6", "DEADBEEF"}));
    }

    // The fake clock, except that every UTC reading after the first gives `reply_time`.
    Clock heartbeat_clock(UtcTime reply_time) {
        // The counter is read before it is incremented, so only reading 0 gives the fake time. It
        // must be zeroed before each heartbeat that uses this clock, or reply_time would end up in
        // last_seen. Both lambdas hold this, so the clock must not outlive the fixture.
        return Clock{
            [this, reply_time] { return utc_readings_++ == 0 ? fake_.utc_now : reply_time; },
            [this] { return fake_.monotonic_now; }};
    }

    HttpResponse heartbeat(const std::string& id) {
        utc_readings_ = 0;
        // The reply time is one second later than the recorded time, so a handler that stored the
        // second reading would fail the last_seen checks.
        return heartbeat_response(Authorized{id}, *shared_, heartbeat_clock(fake_.utc_now + 1s));
    }

    // Gives direct access to the live entry without taking the mutex, which is enough while no
    // other thread uses the registry. An unknown id throws.
    DcuInfo& entry(const std::string& id) { return shared_->registry.at(id); }

    // Empties the channel, so a second call returns only what was sent since. receiver_ must still
    // hold a value.
    std::vector<std::string> notifications() { return testing::take_subjects(*receiver_); }

    // Every entry rendered, in id order: equal snapshots mean an unchanged registry.
    std::vector<std::string> snapshot() {
        std::vector<std::string> entries;
        for (const auto& [id, info] : shared_->registry) {
            // The monotonic time is added as a raw count, so that a change to it alone also makes
            // two snapshots differ.
            entries.push_back(render(info) + " @" +
                              std::to_string(info.last_seen_monotonic.time_since_epoch().count()));
        }
        // Sorting makes the comparison independent of the registry's iteration order.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    testing::FakeClock fake_;
    // Number of UTC readings taken through heartbeat_clock since the last reset.
    int utc_readings_ = 0;
    SharedRegistryHandle shared_;
    // Resetting it drops the receiving end, which is how tests stage a notifier that has gone.
    std::optional<Receiver<Notification>> receiver_;
    testing::LogCapture log_;
};

// The debug line of a heartbeat, with id and timeout fixed to those of door-1, so it fits no other
// DCU. Status and time are the values from before the heartbeat.
std::string reader_config(const std::string& status, const std::string& last_seen) {
    return "Reader config: DcuInfo { dcu_config: DcuConfig { id_string: \"door-1\", door_timeout: "
           "Some(7) }, dcu_status: " +
           status + ", last_seen: " + last_seen + " }";
}

struct TransitionCase {
    OnlineStatus before;
    bool comes_up;
};

std::ostream& operator<<(std::ostream& out, const TransitionCase& c) {
    return out << "from " << to_string(c.before);
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Endpoints.
class HeartbeatTransition : public Endpoints,
                            public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(HeartbeatTransition, RecordsTheTimeAndReportsOnlyAComingUp) {
    entry("door-1").dcu_status = GetParam().before;
    // The 250 ms show that last_seen keeps fractions of a second.
    fake_.advance(10s + 250ms);
    HttpResponse response = heartbeat("door-1");

    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(entry("door-1").dcu_status, OnlineStatus::Up);
    EXPECT_EQ(entry("door-1").last_seen, fake_.utc_now);
    EXPECT_EQ(entry("door-1").last_seen_monotonic, fake_.monotonic_now);
    // The entry is logged before it is updated, so the line still shows the old status and the
    // starting time, although the checks above already see the new values.
    std::vector<LogLine> expected{
        debug(reader_config(std::string(to_string(GetParam().before)), build_time))};
    std::vector<std::string> expected_notifications;
    if (GetParam().comes_up) {
        expected.push_back(info("DCU door-1 is UP"));
        expected_notifications.push_back("DCU door-1 is UP");
    }
    EXPECT_EQ(log_.take(), expected);
    EXPECT_EQ(notifications(), expected_notifications);
    EXPECT_EQ(entry("door-2").dcu_status, OnlineStatus::NotSeen);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, HeartbeatTransition,
                         ::testing::Values(TransitionCase{OnlineStatus::NotSeen, true},
                                           TransitionCase{OnlineStatus::Down, true},
                                           TransitionCase{OnlineStatus::Up, false}));

// The first heartbeat brings door-1 up; its log lines and its notification are taken out before
// the second, so the later checks see the second alone.
TEST_F(Endpoints, ASecondHeartbeatOnlyMovesLastSeen) {
    fake_.advance(10s + 250ms);
    heartbeat("door-1");
    log_.take();
    ASSERT_EQ(notifications().size(), 1u);

    fake_.advance(20s);
    heartbeat("door-1");
    // The time shown is that of the first heartbeat: 14:03:22 plus 10.250 s is 14:03:32.250.
    EXPECT_EQ(log_.take(),
              std::vector<LogLine>{debug(reader_config("Up", "2026-03-05T14:03:32.250Z"))});
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(entry("door-1").last_seen, fake_.utc_now);
    EXPECT_EQ(entry("door-1").last_seen_monotonic, fake_.monotonic_now);
}

// A DCU coming back tells the notifier when it was last heard and how long it was away.
TEST_F(Endpoints, AnUpNotificationDescribesTheAbsence) {
    fake_.advance(10s);
    heartbeat("door-1");
    auto first = receiver_->try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->change.id, "door-1");
    EXPECT_EQ(first->change.kind, ChangeKind::Up);
    // Never heard before, so there is no last heartbeat to report, and the absence is counted from
    // the registry's start instead.
    EXPECT_EQ(first->change.last_heartbeat, std::nullopt);
    EXPECT_EQ(first->change.silent_or_away, 10s);  // since the start

    // Must be copied before the clock moves on; it is the moment from which the 200 s are counted.
    const UtcTime heard = fake_.utc_now;
    entry("door-1").dcu_status = OnlineStatus::Down;  // as the watchdog leaves it
    fake_.advance(200s);
    heartbeat("door-1");
    auto second = receiver_->try_receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->change.last_heartbeat, heard);
    EXPECT_EQ(second->change.at, fake_.utc_now);
    EXPECT_EQ(second->change.at_monotonic, fake_.monotonic_now);
    EXPECT_EQ(second->change.silent_or_away, 200s);
}

// The first reading goes into last_seen, the second into the reply. The clock starts at
// 1'772'719'402 s, so last_seen becomes ...412 after the 10 s, while the reply time ...413.999 is
// cut to ...413, which is 0x69A98D35.
TEST_F(Endpoints, HeartbeatAnswersWithASecondClockReading) {
    fake_.advance(10s);
    utc_readings_ = 0;
    HttpResponse response = heartbeat_response(Authorized{"door-1"}, *shared_,
                                               heartbeat_clock(UtcTime(1'772'719'413s + 999ms)));
    EXPECT_EQ(utc_readings_, 2);
    EXPECT_EQ(entry("door-1").last_seen, fake_.utc_now);
    EXPECT_EQ(response.body, R"({"unix_timestamp":"0x69A98D35"})");
}

struct TimestampCase {
    std::chrono::nanoseconds after_epoch;
    std::string body;
};

std::ostream& operator<<(std::ostream& out, const TimestampCase& c) {
    return out << c.after_epoch.count() << "ns";
}

class HeartbeatTimestamp : public Endpoints, public ::testing::WithParamInterface<TimestampCase> {};

// Seconds are rounded down, not towards zero: 255.999999999 s gives 0xFF, and -500 ms gives -1,
// which as an unsigned 64-bit number is 0xFFFFFFFFFFFFFFFF. Rounding towards zero would give 0x0
// for the latter.
TEST_P(HeartbeatTimestamp, IsUpperCaseHexOfWholeSeconds) {
    utc_readings_ = 0;
    HttpResponse response = heartbeat_response(Authorized{"door-1"}, *shared_,
                                               heartbeat_clock(UtcTime(GetParam().after_epoch)));
    EXPECT_EQ(response.body, GetParam().body);
    // Valid compact JSON: parsing and writing it again gives the same bytes.
    EXPECT_EQ(boost::json::serialize(boost::json::parse(response.body)), response.body);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, HeartbeatTimestamp,
    ::testing::Values(TimestampCase{0ns, R"({"unix_timestamp":"0x0"})"},
                      TimestampCase{255s + 999'999'999ns, R"({"unix_timestamp":"0xFF"})"},
                      TimestampCase{1'772'719'402s, R"({"unix_timestamp":"0x69A98D2A"})"},
                      TimestampCase{-500ms, R"({"unix_timestamp":"0xFFFFFFFFFFFFFFFF"})"}));

// A failed send must not undo the transition or change the answer. The first of the three lines is
// the usual "Reader config" one; the error comes after the UP line.
TEST_F(Endpoints, AGoneNotifierIsLoggedAndTheDcuStillComesUp) {
    receiver_.reset();
    HttpResponse response = heartbeat("door-1");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(entry("door-1").dcu_status, OnlineStatus::Up);
    auto lines = log_.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], info("DCU door-1 is UP"));
    EXPECT_EQ(lines[2], error("Cannot send email notification"));
}

TEST_F(Endpoints, UnconfiguredIdsAre401AndChangeNothing) {
    const auto before = snapshot();
    // Besides an unknown id these are near misses, an empty id, other letter case and a trailing
    // space, which show that ids are matched exactly.
    for (const std::string id : {"door-9", "", "DOOR-1", "door-1 "}) {
        const LogLine refused = error("DCU " + id + " without configuration contacted server");
        // The elements of a braced list are evaluated from left to right, so all three calls are
        // made before the loop body first runs, the heartbeat being the one that logs.
        for (const HttpResponse& response :
             {heartbeat(id),
              card_response(AuthReq{"DEADBEEF"}, Authorized{id}, *shared_, fake_.clock()),
              event_response(DcuEvent{17, 3, "AB"}, Authorized{id}, *shared_, fake_.clock())}) {
            EXPECT_EQ(response.status, 401u);
            EXPECT_EQ(response.body, "");
            EXPECT_EQ(response.content_type, std::nullopt);
        }
        // One line per id and minute: the second and third calls are counted for the next.
        EXPECT_EQ(log_.take(), std::vector<LogLine>{refused}) << id;
    }
    // A lookup that inserted a missing id would show up here as an additional entry.
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(notifications().empty());
}

struct CardCase {
    std::string dcu;
    std::string card_uid;
    std::string body;
    std::string reason;
};

std::ostream& operator<<(std::ostream& out, const CardCase& c) {
    return out << c.dcu << " asks for '" << c.card_uid << "'";
}

class CardDecision : public Endpoints, public ::testing::WithParamInterface<CardCase> {};

// UIDs are matched whole and by case: a lower-case, shortened, lengthened or space-prefixed
// DEADBEEF is denied. A denial is still a 200; only the body differs. A timeout of 0 is sent as 0
// and not replaced by the global 5, which door-2 gets because it has none of its own.
TEST_P(CardDecision, GrantsExactlyTheListedUids) {
    HttpResponse response = card_response(AuthReq{GetParam().card_uid}, Authorized{GetParam().dcu},
                                          *shared_, fake_.clock());
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, GetParam().body);
    EXPECT_EQ(log_.take(), (std::vector<LogLine>{debug("Card: \"" + GetParam().card_uid + "\""),
                                                 debug("Card decision: " + GetParam().reason)}));
}

// The timeout member stays in a denial, as null, so both replies have the same members.
const std::string denied = R"({"cmd":"denied","timeout":null})";

INSTANTIATE_TEST_SUITE_P(
    Endpoints, CardDecision,
    ::testing::Values(
        CardCase{"door-1", "DEADBEEF", R"({"cmd":"granted","timeout":7})", "master card"},
        CardCase{"door-2", "04A1B2C3D4E5F6", R"({"cmd":"granted","timeout":5})", "master card"},
        CardCase{"door-0", "DEADBEEF", R"({"cmd":"granted","timeout":0})", "master card"},
        CardCase{"door-1", "deadbeef", denied, "unknown card"},
        CardCase{"door-1", "04a1B2C3D4E5F6", denied, "unknown card"},
        CardCase{"door-1", "DEADBEE", denied, "unknown card"},
        CardCase{"door-1", "DEADBEEF0", denied, "unknown card"},
        CardCase{"door-1", " DEADBEEF", denied, "unknown card"},
        CardCase{"door-1", "", denied, "unknown card"}));

// In the raw string, \" and \n are two characters each: the quote and the newline of the UID
// appear escaped, and the log line stays a single line.
TEST_F(Endpoints, CardLogLineQuotesTheUid) {
    card_response(AuthReq{"a\"b\n"}, Authorized{"door-1"}, *shared_, fake_.clock());
    EXPECT_EQ(log_.take(), (std::vector<LogLine>{debug(R"(Card: "a\"b\n")"),
                                                 debug("Card decision: unknown card")}));
}

// Compares the replies byte for byte with Boost.JSON's output, which keeps members in insertion
// order. The numbers are extremes: the largest 16-bit timeout and the largest signed 64-bit
// timestamp.
TEST_F(Endpoints, CardRepliesAreWhatAJsonSerializerWrites) {
    namespace json = boost::json;
    EXPECT_EQ(to_json(AuthReqResponse{CardCommand::granted, 65535}),
              json::serialize(json::object{{"cmd", "granted"}, {"timeout", 65535}}));
    EXPECT_EQ(to_json(AuthReqResponse{CardCommand::denied, std::nullopt}),
              json::serialize(json::object{{"cmd", "denied"}, {"timeout", nullptr}}));
    EXPECT_EQ(to_json(HeartBeatResponse{0x7FFFFFFFFFFFFFFF}),
              json::serialize(json::object{{"unix_timestamp", "0x7FFFFFFFFFFFFFFF"}}));
}

// The reply is plain "OK" without a content type, unlike the JSON of the other two endpoints.
TEST_F(Endpoints, EventIsLoggedAndAnsweredOk) {
    HttpResponse response =
        event_response(DcuEvent{17, 3, "AB"}, Authorized{"door-1"}, *shared_, fake_.clock());
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "OK");
    EXPECT_EQ(response.content_type, std::nullopt);
    EXPECT_EQ(log_.take(),
              std::vector<LogLine>{
                  info("DCU ID: door-1 - DcuEvent { time: 17, event: 3, card_uid: \"AB\" }")});
}

// Only heartbeats count as a sign of life. The statuses Down and NotSeen would turn to Up, and the
// hour's advance would show in the times, if a card or event request were treated as one.
TEST_F(Endpoints, CardsAndEventsLeaveTheRegistryAlone) {
    entry("door-1").dcu_status = OnlineStatus::Down;
    entry("door-2").dcu_status = OnlineStatus::NotSeen;
    const auto before = snapshot();
    fake_.advance(1h);
    for (const std::string id : {"door-1", "door-2"}) {
        card_response(AuthReq{"DEADBEEF"}, Authorized{id}, *shared_, fake_.clock());
        event_response(DcuEvent{1, 2, "x"}, Authorized{id}, *shared_);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(notifications().empty());
}

// Each call uses a new port and a later expiry, so a check cannot pass on a value that an earlier
// endpoint wrote. The unconfigured door-7 brings different values again, which must neither reach
// door-1 nor create an entry.
TEST_F(Endpoints, EveryRequestOfAConfiguredDcuNotesItsAddressAndCertificateExpiry) {
    using Call = std::function<void(const Authorized&)>;
    // The lambdas capture by reference and are called only inside this test, while fake_ and
    // shared_ are alive.
    const std::pair<const char*, Call> calls[] = {
        {"heartbeat",
         [&](const Authorized& who) { heartbeat_response(who, *shared_, fake_.clock()); }},
        {"card",
         [&](const Authorized& who) { card_response(AuthReq{"x"}, who, *shared_, fake_.clock()); }},
        {"event",
         [&](const Authorized& who) {
             event_response(DcuEvent{1, 2, "x"}, who, *shared_);
         }},
    };
    std::uint16_t port = 40000;
    UtcTime expiry(1'780'000'000s);
    for (const auto& [name, call] : calls) {
        const SocketAddressV4 address{{192, 0, 2, 17}, ++port};
        expiry += 24h;  // a renewed certificate with each endpoint
        call(Authorized{"door-1", address, expiry});
        EXPECT_EQ(entry("door-1").last_address, address) << name;
        EXPECT_EQ(entry("door-1").certificate_expiry, expiry) << name;
        EXPECT_EQ(entry("door-2").last_address, std::nullopt) << name;
        EXPECT_EQ(entry("door-2").certificate_expiry, std::nullopt) << name;
        // not configured
        call(Authorized{"door-7", SocketAddressV4{{192, 0, 2, 99}, 1}, expiry + 1h});
        EXPECT_EQ(entry("door-1").last_address, address) << name;
        EXPECT_EQ(entry("door-1").certificate_expiry, expiry) << name;
        EXPECT_FALSE(shared_->registry.contains("door-7")) << name;
        // A certificate whose time could not be read leaves the last one known.
        call(Authorized{"door-1", address, std::nullopt});
        EXPECT_EQ(entry("door-1").certificate_expiry, expiry) << name;
    }
}

// Records, for each log line, whether another thread could take the registry mutex just then.
class LockProbe : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Keeps a reference, so the mutex has to outlive the sink.
    explicit LockProbe(std::mutex& registry_mutex) : registry_mutex_(registry_mutex) {}
    // One element for each line, true if the mutex could be taken at that moment.
    std::vector<bool> free_while_logging;

  protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        // The attempt needs a thread of its own: calling try_lock on a std::mutex that the same
        // thread already holds is undefined. Waiting for the result ensures that the probe has let
        // go of the mutex before the handler continues.
        bool taken = std::async(std::launch::async, [this] {
                         if (!registry_mutex_.try_lock()) {
                             return false;
                         }
                         registry_mutex_.unlock();
                         return true;
                     }).get();
        free_while_logging.push_back(taken);
    }
    void flush_() override {}

  private:
    std::mutex& registry_mutex_;
};

TEST_F(Endpoints, EveryLineIsWrittenUnderTheRegistryMutex) {
    auto probe = std::make_shared<LockProbe>(shared_->mutex);
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("probe", probe);
    // The default level of info would drop the debug lines before they reach the probe.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    receiver_.reset();  // so that the heartbeat writes its notifier error line too
    heartbeat("door-1");
    heartbeat("nobody");
    card_response(AuthReq{"DEADBEEF"}, Authorized{"door-1"}, *shared_, fake_.clock());
    event_response(DcuEvent{1, 2, "x"}, Authorized{"door-1"}, *shared_);
    // The earlier logger is restored before the checks, so that the probe is not left in place for
    // later tests.
    spdlog::set_default_logger(previous);
    // Seven lines: three from the heartbeat of door-1 (configuration, UP, notifier error), one for
    // the unconfigured "nobody", two for the card and one for the event. false means that the
    // mutex was held.
    EXPECT_EQ(probe->free_while_logging, std::vector<bool>(7, false));
    EXPECT_TRUE(shared_->mutex.try_lock());  // and released afterwards
    // Undoes the try_lock above; destroying a mutex that is still locked is undefined.
    shared_->mutex.unlock();
}

}  // namespace
}  // namespace ostiar
