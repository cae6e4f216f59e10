/*
 * Checks the JSON documents of DCUs and failed handshakes and the whole metrics text, each
 * rendered from plain structs that the tests fill by hand. One rule runs through them: a time that
 * is not known is told as missing, by null in the JSON and by a left-out sample in the metrics,
 * and not by a made-up zero. The tests share no state. The fake clock gives both a UTC time, which
 * becomes the printed date, and a monotonic time, from which elapsed seconds are reckoned.
 */
#include "app/status_documents.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/status_metrics.hpp"
#include "fake_clock.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;
using namespace ostiar::app;
using namespace std::chrono_literals;

// Compares the text as it stands, so the order of keys and the escapes count here. door-9 ahead of
// door-1 shows that the given order is kept and not sorted by id.
TEST(StatusDocuments, DcusInTheGivenOrderWithNullsForTheUnseen) {
    testing::FakeClock fake;
    // In order: id, state, UTC and monotonic time last seen, door timeout, last address. The
    // second entry has 500 ms in its date, and the third has a monotonic time that is already 90 s
    // old.
    std::vector<DcuSnapshot> dcus = {
        {"door-9", OnlineStatus::NotSeen, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
        {"door-1", OnlineStatus::Up, fake.utc_now + 500ms, fake.monotonic_now, 10,
         SocketAddressV4{{192, 0, 2, 17}, 40312}},
        {"d\"q\n", OnlineStatus::Down, fake.utc_now, fake.monotonic_now - 90s, 0, std::nullopt},
    };
    // heard is false unless set, and it alone brings out the times; door-9 keeps nulls although
    // its time fields are filled.
    dcus[1].heard = dcus[2].heard = true;
    // The 0.9 s shows that seconds are cut off and not rounded: door-1 has 12.9 s and gives 12,
    // the third entry has 90 + 12.9 = 102.9 s and gives 102.
    fake.advance(12s + 900ms);
    EXPECT_EQ(dcus_json(dcus, fake.monotonic_now),
              R"([{"id":"door-9","state":"NotSeen","last_seen":null,)"
              R"("seconds_since_heartbeat":null,"door_timeout":5,"last_address":null},)"
              R"({"id":"door-1","state":"Up","last_seen":"2026-03-05T14:03:22.500Z",)"
              R"("seconds_since_heartbeat":12,"door_timeout":10,)"
              R"("last_address":"192.0.2.17:40312"},)"
              R"({"id":"d\"q\n","state":"Down","last_seen":"2026-03-05T14:03:22Z",)"
              R"("seconds_since_heartbeat":102,"door_timeout":0,"last_address":null}])");
    // No DCUs must still give a valid document, an empty array.
    EXPECT_EQ(dcus_json({}, fake.monotonic_now), "[]");
}

// A DCU that the watchdog took down before its first heartbeat has no last heartbeat: its
// last_seen is only the time the registry was built.
TEST(StatusDocuments, DcusNeverHeardHaveNoHeartbeatWhateverTheirState) {
    testing::FakeClock fake;
    std::vector<DcuSnapshot> dcus = {
        {"door-1", OnlineStatus::Down, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
        {"door-2", OnlineStatus::NotSeen, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
        {"door-3", OnlineStatus::Down, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
    };
    // door-3 now differs from door-1 in heard alone, so a state of Down cannot be what decides on
    // the nulls.
    dcus[2].heard = true;
    fake.advance(120s);
    // Parsed, so that each key can be checked by itself and neither key order nor spacing matters.
    const auto parsed = boost::json::parse(dcus_json(dcus, fake.monotonic_now));
    const auto& list = parsed.as_array();
    // door-1 is Down and door-2 NotSeen: both states must give nulls when no heartbeat came.
    for (const std::size_t never : {0, 1}) {
        SCOPED_TRACE(never);
        EXPECT_TRUE(list[never].as_object().at("last_seen").is_null());
        EXPECT_TRUE(list[never].as_object().at("seconds_since_heartbeat").is_null());
    }
    EXPECT_EQ(list[0].as_object().at("state"), "Down");
    // The date stays at the heartbeat while the clock has moved on by 120 s; only the elapsed
    // seconds grow.
    EXPECT_EQ(list[2].as_object().at("last_seen"), "2026-03-05T14:03:22Z");
    EXPECT_EQ(list[2].as_object().at("seconds_since_heartbeat"), 120);
}

// Only what differs from the usual is added: notifications off, flapping.
TEST(StatusDocuments, DcusMarkNotificationsOffAndFlapping) {
    testing::FakeClock fake;
    std::vector<DcuSnapshot> dcus = {
        {"door-1", OnlineStatus::NotSeen, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
        {"door-2", OnlineStatus::NotSeen, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
        {"door-3", OnlineStatus::NotSeen, fake.utc_now, fake.monotonic_now, 5, std::nullopt},
    };
    // notify is true by default and comes from the snapshot, whereas flapping is passed in as a
    // list of ids beside the snapshots.
    dcus[1].notify = false;
    const auto parsed = boost::json::parse(dcus_json(dcus, fake.monotonic_now, {"door-3"}));
    const auto& list = parsed.as_array();
    // Absence is the message here: a reader has to take a missing notify as true and a missing
    // flapping as false.
    EXPECT_FALSE(list[0].as_object().contains("notify"));
    EXPECT_FALSE(list[0].as_object().contains("flapping"));
    EXPECT_EQ(list[1].as_object().at("notify"), false);
    EXPECT_FALSE(list[1].as_object().contains("flapping"));
    EXPECT_EQ(list[2].as_object().at("flapping"), true);
    EXPECT_FALSE(list[2].as_object().contains("notify"));
}

TEST(StatusDocuments, TlsFailuresWithReasonAndEncodedName) {
    // The name holds a quote, a backslash and a newline, which would break the JSON if written
    // raw. The second entry has neither address nor name, and both must come out as null.
    const std::vector<net::HandshakeFailure> failures = {
        {UtcTime(1'772'719'402s), SocketAddressV4{{10, 1, 2, 3}, 5555},
         net::HandshakeFailureKind::unknown_ca, "unable to get local issuer certificate",
         "evil\"\\\n@10.1.2.3"},
        {UtcTime(1'772'719'403s), std::nullopt, net::HandshakeFailureKind::timeout,
         "handshake timed out", std::nullopt},
    };
    // Both sides are parsed, so this compares values and not text: the key order may differ, but a
    // missing or extra key fails. In the raw string the backslashes are JSON escapes and not C++
    // ones.
    const auto parsed = boost::json::parse(tls_failures_json(failures));
    EXPECT_EQ(parsed, boost::json::parse(R"([
        {"time":"2026-03-05T14:03:22Z","peer_address":"10.1.2.3:5555","kind":"unknown_ca",
         "reason":"unable to get local issuer certificate","common_name":"evil\"\\\n@10.1.2.3"},
        {"time":"2026-03-05T14:03:23Z","peer_address":null,"kind":"timeout",
         "reason":"handshake timed out","common_name":null}])"));
}

// Builds one input that brings out the special cases at once: labels that need escapes, missing
// times, fractions of a second and counters at zero.
TEST(StatusMetrics, EveryFamilyWithHelpTypeAndSamples) {
    MetricsInput input;
    // Up, Down and NotSeen, in that order; the counts tally with the four DCUs below: one up, two
    // down, one not seen.
    input.dcus = {1, 2, 1};
    // Down without a heartbeat since the start (the first scan) has no heartbeat time.
    input.each_dcu = {
        {.id = "door-1",
         .status = OnlineStatus::Up,
         .last_seen = UtcTime(1'772'719'700s + 250ms),
         .heard = true,
         .certificate_expiry = UtcTime(1'780'000'000s)},
        {.id = "d\"q\n\\", .status = OnlineStatus::Down, .notify = false},
        {.id = "door-3",
         .status = OnlineStatus::Down,
         .last_seen = UtcTime(1'772'719'650s),
         .heard = true},
        {.id = "door-9", .status = OnlineStatus::NotSeen},
    };
    // The last route has a quote, a backslash and a newline; each is escaped with a backslash in
    // the label, as a raw newline would end the sample early. The expected literal doubles these
    // backslashes once more for C++.
    input.traffic.requests = {
        {"/heartbeat", net::HttpVersion::Http11, "200", 7},
        {"other", net::HttpVersion::Http2, "404", 1},
        {"/odd\"\\\nroute", net::HttpVersion::Http10, "other", 2},
    };
    // Half a second is kept: the revocation list's time prints as 1773000000.500. Each of the
    // three times gets a family of its own.
    input.tls_expiry = {.server_certificate = UtcTime(1'800'000'000s),
                        .ca_certificate = UtcTime(1'900'000'000s),
                        .crl_next_update = UtcTime(1'773'000'000s + 500ms)};
    input.traffic.open_connections = 3;
    input.traffic.connections_closed_on_reload = 4;
    // Printed twice: under the reserve's own counter and as the identified_reserve reason of the
    // accept stage. Both must show 6.
    input.traffic
        .connections_refused[static_cast<std::size_t>(net::AdmissionRule::identified_reserve)] = 6;
    // slots is the rule whose label reads stalled_for_waiter, in the handshake stage; the label is
    // not made from the name used here.
    input.traffic.connections_refused[static_cast<std::size_t>(net::AdmissionRule::slots)] = 2;
    input.traffic.handshakes_completed = 9;
    // The other kinds stay at zero and are still printed, so that each series exists before its
    // first failure.
    input.traffic.handshakes_failed[static_cast<std::size_t>(net::HandshakeFailureKind::expired)] =
        4;
    // Sent, then failed. The webhook flag stays off, which keeps the webhook counters out of the
    // text.
    input.mails = {5, 6};
    // Change, flapping, no_longer_flapping and startup. The slots after these four stay zero, and
    // reminder and daily_summary are then left out, unlike the zero counters of handshakes and
    // refusals.
    input.notifications.sent = {7, 1, 1, 1};
    // Five reasons in the order notify_off, flapping, startup, not_serving, maintenance; distinct
    // numbers make a swapped pair fail.
    input.notifications.not_mailed = {3, 4, 250, 6, 8};
    input.notifications.not_sent = 2;
    input.notifications.waiting = 3;
    input.notifications.oldest_waiting_seconds = 61.5;
    input.log_lines = {100, 2};
    // 25 ms must print as .025: milliseconds need their leading zeros, or .25 would be read as 250
    // ms.
    input.started = UtcTime(1'772'719'402s + 25ms);
    // loaded lies 100 s before last_reload because a failed reload leaves the older configuration
    // in place; the result failed gives ostiar_last_reload_success 0.
    input.reloads = {.loaded = UtcTime(1'772'719'500s),
                     .last_reload = UtcTime(1'772'719'600s + 7ms),
                     .last_result = ReloadResult::failed,
                     .applied = 1,
                     .failed = 2};
    input.version = "1.2.3";
    // Set against the default, which is to serve; the first sample then has to read 0.
    input.serving = false;

    // The whole text is compared, so the order of the families, the HELP wording and the last
    // newline are fixed: a new family needs its lines added here at its own place. Per-DCU
    // families follow the order of each_dcu. Each DCU gets three state samples of which one is 1,
    // while the heartbeat time has samples for door-1 and door-3 alone, and the certificate time
    // for door-1 alone, the others having no such time. Times and ages have three decimals, so
    // 61.5 reads 61.500.
    EXPECT_EQ(
        render_metrics(input),
        "# HELP ostiar_serving 1 when this host holds the service address and serves the DCUs, "
        "0 while it stands by.\n"
        "# TYPE ostiar_serving gauge\n"
        "ostiar_serving 0\n"
        "# HELP ostiar_dcus Configured DCUs by state.\n"
        "# TYPE ostiar_dcus gauge\n"
        "ostiar_dcus{state=\"Up\"} 1\n"
        "ostiar_dcus{state=\"Down\"} 2\n"
        "ostiar_dcus{state=\"NotSeen\"} 1\n"
        "# HELP ostiar_dcu_up 1 when the DCU is up, 0 when it is down or not seen.\n"
        "# TYPE ostiar_dcu_up gauge\n"
        "ostiar_dcu_up{id=\"door-1\"} 1\n"
        "ostiar_dcu_up{id=\"d\\\"q\\n\\\\\"} 0\n"
        "ostiar_dcu_up{id=\"door-3\"} 0\n"
        "ostiar_dcu_up{id=\"door-9\"} 0\n"
        "# HELP ostiar_dcu_state The DCU's state: 1 for its state, 0 for the others.\n"
        "# TYPE ostiar_dcu_state gauge\n"
        "ostiar_dcu_state{id=\"door-1\",state=\"Up\"} 1\n"
        "ostiar_dcu_state{id=\"door-1\",state=\"Down\"} 0\n"
        "ostiar_dcu_state{id=\"door-1\",state=\"NotSeen\"} 0\n"
        "ostiar_dcu_state{id=\"d\\\"q\\n\\\\\",state=\"Up\"} 0\n"
        "ostiar_dcu_state{id=\"d\\\"q\\n\\\\\",state=\"Down\"} 1\n"
        "ostiar_dcu_state{id=\"d\\\"q\\n\\\\\",state=\"NotSeen\"} 0\n"
        "ostiar_dcu_state{id=\"door-3\",state=\"Up\"} 0\n"
        "ostiar_dcu_state{id=\"door-3\",state=\"Down\"} 1\n"
        "ostiar_dcu_state{id=\"door-3\",state=\"NotSeen\"} 0\n"
        "ostiar_dcu_state{id=\"door-9\",state=\"Up\"} 0\n"
        "ostiar_dcu_state{id=\"door-9\",state=\"Down\"} 0\n"
        "ostiar_dcu_state{id=\"door-9\",state=\"NotSeen\"} 1\n"
        "# HELP ostiar_dcu_last_heartbeat_timestamp_seconds When the DCU's last heartbeat "
        "came, since unix epoch in seconds; absent until its first.\n"
        "# TYPE ostiar_dcu_last_heartbeat_timestamp_seconds gauge\n"
        "ostiar_dcu_last_heartbeat_timestamp_seconds{id=\"door-1\"} 1772719700.250\n"
        "ostiar_dcu_last_heartbeat_timestamp_seconds{id=\"door-3\"} 1772719650.000\n"
        "# HELP ostiar_dcu_notify 1 when changes of the DCU are mailed, 0 when its "
        "notifications are off.\n"
        "# TYPE ostiar_dcu_notify gauge\n"
        "ostiar_dcu_notify{id=\"door-1\"} 1\n"
        "ostiar_dcu_notify{id=\"d\\\"q\\n\\\\\"} 0\n"
        "ostiar_dcu_notify{id=\"door-3\"} 1\n"
        "ostiar_dcu_notify{id=\"door-9\"} 1\n"
        "# HELP ostiar_dcu_certificate_expiry_timestamp_seconds When the client "
        "certificate the DCU last identified itself with expires, since unix epoch in "
        "seconds; absent until its first identified request.\n"
        "# TYPE ostiar_dcu_certificate_expiry_timestamp_seconds gauge\n"
        "ostiar_dcu_certificate_expiry_timestamp_seconds{id=\"door-1\"} 1780000000.000\n"
        "# HELP ostiar_requests_total Requests answered, by route, status and protocol.\n"
        "# TYPE ostiar_requests_total counter\n"
        "ostiar_requests_total{route=\"/heartbeat\",status=\"200\",protocol=\"HTTP/1.1\"} 7\n"
        "ostiar_requests_total{route=\"other\",status=\"404\",protocol=\"HTTP/2.0\"} 1\n"
        "ostiar_requests_total{route=\"/odd\\\"\\\\\\nroute\",status=\"other\","
        "protocol=\"HTTP/1.0\"} 2\n"
        "# HELP ostiar_open_connections Open DCU connections, those still in their TLS "
        "handshake included.\n"
        "# TYPE ostiar_open_connections gauge\n"
        "ostiar_open_connections 3\n"
        "# HELP ostiar_tls_handshakes_total TLS handshakes completed.\n"
        "# TYPE ostiar_tls_handshakes_total counter\n"
        "ostiar_tls_handshakes_total 9\n"
        "# HELP ostiar_tls_handshake_failures_total TLS handshakes failed, by reason.\n"
        "# TYPE ostiar_tls_handshake_failures_total counter\n"
        "ostiar_tls_handshake_failures_total{reason=\"no_certificate\"} 0\n"
        "ostiar_tls_handshake_failures_total{reason=\"unknown_ca\"} 0\n"
        "ostiar_tls_handshake_failures_total{reason=\"expired\"} 4\n"
        "ostiar_tls_handshake_failures_total{reason=\"not_yet_valid\"} 0\n"
        "ostiar_tls_handshake_failures_total{reason=\"revoked\"} 0\n"
        "ostiar_tls_handshake_failures_total{reason=\"protocol_or_cipher\"} 0\n"
        "ostiar_tls_handshake_failures_total{reason=\"timeout\"} 0\n"
        "ostiar_tls_handshake_failures_total{reason=\"other\"} 0\n"
        "# HELP ostiar_server_certificate_expiry_timestamp_seconds When the server "
        "certificate expires, since unix epoch in seconds.\n"
        "# TYPE ostiar_server_certificate_expiry_timestamp_seconds gauge\n"
        "ostiar_server_certificate_expiry_timestamp_seconds 1800000000.000\n"
        "# HELP ostiar_ca_certificate_expiry_timestamp_seconds When the CA certificate "
        "expires, since unix epoch in seconds.\n"
        "# TYPE ostiar_ca_certificate_expiry_timestamp_seconds gauge\n"
        "ostiar_ca_certificate_expiry_timestamp_seconds 1900000000.000\n"
        "# HELP ostiar_crl_next_update_timestamp_seconds The revocation list's next update, "
        "since unix epoch in seconds; absent without a list or a next update.\n"
        "# TYPE ostiar_crl_next_update_timestamp_seconds gauge\n"
        "ostiar_crl_next_update_timestamp_seconds 1773000000.500\n"
        "# HELP ostiar_mails_sent_total Notification mails the mail command took.\n"
        "# TYPE ostiar_mails_sent_total counter\n"
        "ostiar_mails_sent_total 5\n"
        "# HELP ostiar_mails_failed_total Notification mails that failed or could not be "
        "started.\n"
        "# TYPE ostiar_mails_failed_total counter\n"
        "ostiar_mails_failed_total 6\n"
        "# HELP ostiar_notifications_sent_total Notifications in mails the mail command "
        "took, by kind.\n"
        "# TYPE ostiar_notifications_sent_total counter\n"
        "ostiar_notifications_sent_total{kind=\"change\"} 7\n"
        "ostiar_notifications_sent_total{kind=\"flapping\"} 1\n"
        "ostiar_notifications_sent_total{kind=\"no_longer_flapping\"} 1\n"
        "ostiar_notifications_sent_total{kind=\"startup\"} 1\n"
        "# HELP ostiar_changes_not_mailed_total DCU changes logged but not mailed, by "
        "reason.\n"
        "# TYPE ostiar_changes_not_mailed_total counter\n"
        "ostiar_changes_not_mailed_total{reason=\"notify_off\"} 3\n"
        "ostiar_changes_not_mailed_total{reason=\"flapping\"} 4\n"
        "ostiar_changes_not_mailed_total{reason=\"startup\"} 250\n"
        "ostiar_changes_not_mailed_total{reason=\"not_serving\"} 6\n"
        "ostiar_changes_not_mailed_total{reason=\"maintenance\"} 8\n"
        "# HELP ostiar_notifications_not_sent_total Notifications given up on: still "
        "refused after a day, or left at a stop.\n"
        "# TYPE ostiar_notifications_not_sent_total counter\n"
        "ostiar_notifications_not_sent_total 2\n"
        "# HELP ostiar_notifications_waiting Notifications not yet sent, the one being sent "
        "included.\n"
        "# TYPE ostiar_notifications_waiting gauge\n"
        "ostiar_notifications_waiting 3\n"
        "# HELP ostiar_notifications_oldest_waiting_seconds Age of the oldest notification "
        "not yet sent; 0 when none waits.\n"
        "# TYPE ostiar_notifications_oldest_waiting_seconds gauge\n"
        "ostiar_notifications_oldest_waiting_seconds 61.500\n"
        "# HELP ostiar_log_lines_written_total System log lines written.\n"
        "# TYPE ostiar_log_lines_written_total counter\n"
        "ostiar_log_lines_written_total 100\n"
        "# HELP ostiar_log_lines_lost_total System log lines lost because the queue to the "
        "log daemon was full.\n"
        "# TYPE ostiar_log_lines_lost_total counter\n"
        "ostiar_log_lines_lost_total 2\n"
        "# HELP process_start_time_seconds Start time of the process since unix epoch in "
        "seconds.\n"
        "# TYPE process_start_time_seconds gauge\n"
        "process_start_time_seconds 1772719402.025\n"
        "# HELP ostiar_reloads_total Reloads on SIGHUP, by result.\n"
        "# TYPE ostiar_reloads_total counter\n"
        "ostiar_reloads_total{result=\"applied\"} 1\n"
        "ostiar_reloads_total{result=\"failed\"} 2\n"
        "# HELP ostiar_connections_closed_on_reload_total Open DCU connections closed "
        "because a reload's TLS files refuse their certificate.\n"
        "# TYPE ostiar_connections_closed_on_reload_total counter\n"
        "ostiar_connections_closed_on_reload_total 4\n"
        "# HELP ostiar_connections_refused_for_reserve_total New connections closed at once "
        "because only the descriptors kept for identified DCUs were left and their address "
        "had not identified.\n"
        "# TYPE ostiar_connections_refused_for_reserve_total counter\n"
        "ostiar_connections_refused_for_reserve_total 6\n"
        "# HELP ostiar_connections_refused_total Connections refused by an admission rule, "
        "closed or their stalled handshake displaced, by stage and reason.\n"
        "# TYPE ostiar_connections_refused_total counter\n"
        "ostiar_connections_refused_total{stage=\"accept\",reason=\"no_descriptors\"} 0\n"
        "ostiar_connections_refused_total{stage=\"accept\",reason=\"identified_reserve\"} "
        "6\n"
        "ostiar_connections_refused_total{stage=\"accept\",reason=\"address_cap\"} 0\n"
        "ostiar_connections_refused_total{stage=\"first_bytes\",reason=\"no_first_bytes\"} "
        "0\n"
        "ostiar_connections_refused_total{stage=\"handshake\",reason=\"stalled_for_address\"} "
        "0\n"
        "ostiar_connections_refused_total{stage=\"handshake\",reason=\"address_line_full\"} "
        "0\n"
        "ostiar_connections_refused_total{stage=\"handshake\",reason=\"no_line_room\"} 0\n"
        "ostiar_connections_refused_total{stage=\"handshake\",reason=\"stalled_for_waiter\"} "
        "2\n"
        "ostiar_connections_refused_total{stage=\"handshake\",reason=\"handshake_timeout\"} "
        "0\n"
        "# HELP ostiar_configuration_load_time_seconds When the running configuration was "
        "read, since unix epoch in seconds.\n"
        "# TYPE ostiar_configuration_load_time_seconds gauge\n"
        "ostiar_configuration_load_time_seconds 1772719500.000\n"
        "# HELP ostiar_last_reload_time_seconds When the last reload ran, since unix epoch "
        "in seconds.\n"
        "# TYPE ostiar_last_reload_time_seconds gauge\n"
        "ostiar_last_reload_time_seconds 1772719600.007\n"
        "# HELP ostiar_last_reload_success 1 when the last reload was applied, 0 when it "
        "was refused.\n"
        "# TYPE ostiar_last_reload_success gauge\n"
        "ostiar_last_reload_success 0\n"
        "# HELP ostiar_build_info The version of ostiar; the value is always 1.\n"
        "# TYPE ostiar_build_info gauge\n"
        "ostiar_build_info{version=\"1.2.3\"} 1\n");
}

// A time that is not known leaves its series out, HELP and TYPE included, so that an alert on
// `time() - x` never sees a made-up 0.
struct ExpiryPresence {
    // Becomes part of the test's name, so letters, digits and underscores only, and unique in the
    // table.
    const char* name;
    net::TlsExpiry expiry;
    // Families that must be there; any of the three names not listed must be absent.
    std::vector<std::string_view> present;
};

class StatusMetricsExpiry : public ::testing::TestWithParam<ExpiryPresence> {};

TEST_P(StatusMetricsExpiry, OnlyKnownTimesAppear) {
    MetricsInput input;
    // Only tls_expiry is filled; the rest of the input keeps its defaults, so nothing else can
    // bring one of the three names into the text.
    input.tls_expiry = GetParam().expiry;
    const std::string text = render_metrics(input);
    for (std::string_view name : {"ostiar_server_certificate_expiry_timestamp_seconds",
                                  "ostiar_ca_certificate_expiry_timestamp_seconds",
                                  "ostiar_crl_next_update_timestamp_seconds"}) {
        // Presence and absence go through the same checks, so a case fails as surely for an extra
        // family as for a missing one.
        const bool expected = std::find(GetParam().present.begin(), GetParam().present.end(),
                                        name) != GetParam().present.end();
        EXPECT_EQ(text.find(fmt::format("# TYPE {} gauge\n", name)) != std::string::npos, expected)
            << name;
        // The newline before and the space after the name find the sample itself: in the HELP and
        // TYPE lines a space comes before the name.
        EXPECT_EQ(text.find(fmt::format("\n{} ", name)) != std::string::npos, expected) << name;
    }
}

// An empty expiry must give none of the three; the middle case shows that the times are judged one
// by one, the list's next update being left out while both certificates appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusMetricsExpiry,
    ::testing::Values(ExpiryPresence{"nothing_known", {}, {}},
                      ExpiryPresence{
                          "no_revocation_list",
                          {.server_certificate = UtcTime(1s), .ca_certificate = UtcTime(2s)},
                          {"ostiar_server_certificate_expiry_timestamp_seconds",
                           "ostiar_ca_certificate_expiry_timestamp_seconds"}},
                      ExpiryPresence{"all",
                                     {.server_certificate = UtcTime(1s),
                                      .ca_certificate = UtcTime(2s),
                                      .crl_next_update = UtcTime(3s)},
                                     {"ostiar_server_certificate_expiry_timestamp_seconds",
                                      "ostiar_ca_certificate_expiry_timestamp_seconds",
                                      "ostiar_crl_next_update_timestamp_seconds"}}),
    [](const auto& test) { return std::string(test.param.name); });

// A DCU's certificate time appears only once a request has shown it, under the DCU's own id.
TEST(StatusMetrics, ServingIsOneUnlessThisHostStandsBy) {
    // The HELP line itself contains "ostiar_serving 1 when", so a search without the newlines on
    // both sides would find a 1 in either state.
    const std::pair<bool, std::string_view> cases[] = {{true, "\nostiar_serving 1\n"},
                                                       {false, "\nostiar_serving 0\n"}};
    for (const auto& [serving, sample] : cases) {
        MetricsInput input;
        input.serving = serving;
        EXPECT_NE(render_metrics(input).find(sample), std::string::npos) << serving;
    }
    // A host that cannot tell (a single host) serves.
    EXPECT_NE(render_metrics(MetricsInput{}).find("\nostiar_serving 1\n"), std::string::npos);
}

TEST(StatusMetrics, DcuCertificateExpiryOnlyForDcusSeen) {
    MetricsInput input;
    // One millisecond more than a whole second, to be printed as .001. door-2 has no time at all.
    input.each_dcu = {{.id = "door-1", .certificate_expiry = UtcTime(1'780'000'000s + 1ms)},
                      {.id = "door-2"}};
    const std::string text = render_metrics(input);
    EXPECT_NE(text.find("\nostiar_dcu_certificate_expiry_timestamp_seconds{id=\"door-1\"} "
                        "1780000000.001\n"),
              std::string::npos);
    // Searches with door-2's label, because the family's name is in the text anyway through
    // door-1.
    EXPECT_EQ(text.find("ostiar_dcu_certificate_expiry_timestamp_seconds{id=\"door-2\"}"),
              std::string::npos);
}

}  // namespace
}  // namespace ostiar
