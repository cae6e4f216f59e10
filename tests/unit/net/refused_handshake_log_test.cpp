/*
 * Checks the text written for a refused TLS handshake, and when it is written. The parameterised
 * cases hand a failure and a ready-made verdict straight to refused_handshake_line, so no rate
 * limit takes part in them. The later tests go through log_refused_handshake instead, with the
 * switch set and the log captured, and so also cover the limit of one line per address and minute.
 */
#include "net/refused_handshake_log.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::net;
using namespace std::chrono_literals;

// `time` and `kind` are the same in every failure made here, so the expected lines differ only
// through address, reason, common name and verdict.
HandshakeFailure failure_from(std::optional<core::SocketAddressV4> address, std::string reason,
                              std::optional<std::string> common_name) {
    return {.time = {},
            .peer_address = address,
            .kind = HandshakeFailureKind::other,
            .reason = std::move(reason),
            .common_name = std::move(common_name)};
}

const core::SocketAddressV4 refused_peer{{192, 0, 2, 7}, 51234};

struct LineCase {
    std::string name;
    HandshakeFailure failure;
    RefusalVerdict verdict;
    std::string line;
};

void PrintTo(const LineCase& test, std::ostream* out) {
    *out << test.name;
}

class RefusedLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RefusedLine, NamesPeerReasonAndEscapedCommonName) {
    EXPECT_EQ(refused_handshake_line(GetParam().failure, GetParam().verdict), GetParam().line);
}

// The expected texts show which parts are optional. A missing common name drops the CN clause,
// while an empty one is printed as CN "". A `left_out` of zero adds no parenthesis, even with
// `other_addresses` set, as in the unknown_peer case. In the hostile name the quote gains a
// backslash and the newline becomes \x0a, so the entry stays on one line; the raw string literals
// hold those backslashes as they are printed.
INSTANTIATE_TEST_SUITE_P(
    RefusedHandshakeLog, RefusedLine,
    ::testing::Values(
        LineCase{
            "revoked",
            failure_from(refused_peer, "certificate revoked", "door-1@192.0.2.7"),
            {.log = true},
            R"(Refused TLS client 192.0.2.7:51234: certificate revoked, CN "door-1@192.0.2.7")"},
        LineCase{
            "no_certificate_has_no_name",
            failure_from(refused_peer, "refused_peer did not return a certificate", std::nullopt),
            {.log = true},
            "Refused TLS client 192.0.2.7:51234: refused_peer did not return a certificate"},
        // A name that would close the quotes, forge a second line or smuggle raw bytes.
        LineCase{"hostile_name_is_escaped",
                 failure_from(refused_peer, "certificate has expired",
                              "door-1\" admin=\"yes\n<11>forged\x01\xff"),
                 {.log = true},
                 R"(Refused TLS client 192.0.2.7:51234: certificate has expired, )"
                 R"(CN "door-1\" admin=\"yes\x0a<11>forged\x01\xff")"},
        LineCase{"empty_name_is_shown_empty",
                 failure_from(refused_peer, "certificate revoked", ""),
                 {.log = true},
                 R"(Refused TLS client 192.0.2.7:51234: certificate revoked, CN "")"},
        LineCase{
            "tells_what_it_left_out",
            failure_from(refused_peer, "unable to get local issuer certificate", "x@192.0.2.7"),
            {.log = true, .left_out = 49},
            "Refused TLS client 192.0.2.7:51234: unable to get local issuer certificate, "
            "CN \"x@192.0.2.7\" (49 more since)"},
        LineCase{"shared_bucket_says_so",
                 failure_from(refused_peer, "handshake timed out", std::nullopt),
                 {.log = true, .left_out = 3, .other_addresses = true},
                 "Refused TLS client 192.0.2.7:51234: handshake timed out (3 more from other "
                 "addresses since)"},
        LineCase{"unknown_peer",
                 failure_from(std::nullopt, "handshake timed out", std::nullopt),
                 {.log = true, .other_addresses = true},
                 "Refused TLS client (address unknown): handshake timed out"}),
    [](const auto& test) { return test.param.name; });

// The process-wide switch and table: each test uses addresses of its own.
struct Switch {
    explicit Switch(bool on) { set_log_refused_handshakes(on); }
    // Switches off whatever was set before, also when a test returns early, so that the setting
    // does not leak into the next test.
    ~Switch() { set_log_refused_handshakes(false); }
};

TEST(RefusedHandshakeLog, OffWritesNothing) {
    Switch off(false);
    testing::LogCapture log;
    // Times are made up: 10h here and 20h in the next test, so the two are far more than a minute
    // apart in the table they share.
    const core::MonotonicTime now = core::MonotonicTime(10h);
    log_refused_handshake(
        failure_from(core::SocketAddressV4{{198, 51, 100, 1}, 1}, "certificate revoked", "a"), now);
    EXPECT_EQ(log.take(), std::vector<testing::LogLine>{});
}

TEST(RefusedHandshakeLog, OnWritesAWarningPerAddressAndMinuteWhateverThePort) {
    Switch on(true);
    testing::LogCapture log;
    const core::MonotonicTime now = core::MonotonicTime(20h);
    // Fifty refusals from one address, ports 1000 to 1049, within 49 milliseconds. The first is
    // logged and the other 49 are counted, which holds only if the port is no part of the key.
    for (std::uint16_t port = 1000; port < 1050; ++port) {
        log_refused_handshake(failure_from(core::SocketAddressV4{{198, 51, 100, 2}, port},
                                           "certificate revoked", "d"),
                              now + std::chrono::milliseconds(port - 1000));
    }
    // Another address gets a line at once, although the first one is still within its minute.
    log_refused_handshake(
        failure_from(core::SocketAddressV4{{198, 51, 100, 3}, 7}, "certificate revoked", "e"), now);
    // Exactly one minute after the first line, this refusal is logged with its own port, 9, and
    // the 49 left out.
    log_refused_handshake(
        failure_from(core::SocketAddressV4{{198, 51, 100, 2}, 9}, "certificate revoked", "d"),
        now + 1min);

    const spdlog::level::level_enum warn = spdlog::level::warn;
    EXPECT_EQ(log.take(),
              (std::vector<testing::LogLine>{
                  {warn, R"(Refused TLS client 198.51.100.2:1000: certificate revoked, CN "d")"},
                  {warn, R"(Refused TLS client 198.51.100.3:7: certificate revoked, CN "e")"},
                  {warn,
                   "Refused TLS client 198.51.100.2:9: certificate revoked, CN \"d\" (49 "
                   "more since)"}}));
}

}  // namespace
}  // namespace ostiar
