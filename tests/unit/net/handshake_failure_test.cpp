/*
 * Checks how a failed TLS handshake becomes a kind and a reason text, and how the list of recent
 * failures stays bounded. The table feeds a verification result and an error code to
 * classify_handshake_failure and compares both parts of the answer. The list tests write with
 * remember_handshake_failure and read back with recent_handshake_failures. These are free
 * functions over shared state that is not cleared here, so each list test first pushes enough
 * failures to drive out what an earlier test left.
 */
#include "net/tls/handshake_failure.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "net/tls/recent_handshake_failures.hpp"

namespace ostiar {
namespace {

using namespace ostiar::net;

boost::system::error_code ssl_error(int reason) {
    // Packs the reason as OpenSSL's error queue would, because the SSL category looks its text up
    // from the packed value. ERR_PACK gives an unsigned long while error_code holds an int, hence
    // the cast.
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
            boost::asio::error::get_ssl_category()};
}

struct HandshakeFailureCase {
    const char* name;
    // X509_V_OK means that the certificate check did not cause the failure, so kind and text must
    // then come from the error code.
    long verify_result;
    boost::system::error_code error;
    HandshakeFailureKind kind;
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type.
void PrintTo(const HandshakeFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class Classification : public ::testing::TestWithParam<HandshakeFailureCase> {};

TEST_P(Classification, GivesTheKindAndOpenSslsText) {
    const HandshakeFailureCause cause =
        classify_handshake_failure(GetParam().verify_result, GetParam().error);
    EXPECT_EQ(cause.kind, GetParam().kind) << to_string(cause.kind);
    EXPECT_EQ(cause.reason, GetParam().reason);
}

// Shared by the certificate cases: with the same error code in each, only the verification result
// can tell expired from revoked.
const auto verify_failed = ssl_error(SSL_R_CERTIFICATE_VERIFY_FAILED);

// An unknown-CA alert comes from the client, about the server's certificate, so it counts as other
// and not as unknown_ca. The end-of-file case takes its expected text from the error code itself
// instead of spelling it out. Case names become test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    HandshakeFailure, Classification,
    ::testing::Values(
        HandshakeFailureCase{"issuer_unknown", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                             verify_failed, HandshakeFailureKind::unknown_ca,
                             "unable to get local issuer certificate"},
        HandshakeFailureCase{"issuer_missing", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, verify_failed,
                             HandshakeFailureKind::unknown_ca, "unable to get issuer certificate"},
        HandshakeFailureCase{"self_signed", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, verify_failed,
                             HandshakeFailureKind::unknown_ca, "self-signed certificate"},
        HandshakeFailureCase{"expired", X509_V_ERR_CERT_HAS_EXPIRED, verify_failed,
                             HandshakeFailureKind::expired, "certificate has expired"},
        HandshakeFailureCase{"revoked", X509_V_ERR_CERT_REVOKED, verify_failed,
                             HandshakeFailureKind::revoked, "certificate revoked"},
        HandshakeFailureCase{"not_yet_valid", X509_V_ERR_CERT_NOT_YET_VALID, verify_failed,
                             HandshakeFailureKind::not_yet_valid, "certificate is not yet valid"},
        HandshakeFailureCase{
            "no_certificate", X509_V_OK, ssl_error(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE),
            HandshakeFailureKind::no_certificate, "peer did not return a certificate"},
        HandshakeFailureCase{"no_shared_cipher", X509_V_OK, ssl_error(SSL_R_NO_SHARED_CIPHER),
                             HandshakeFailureKind::protocol_or_cipher, "no shared cipher"},
        HandshakeFailureCase{"old_protocol", X509_V_OK, ssl_error(SSL_R_UNSUPPORTED_PROTOCOL),
                             HandshakeFailureKind::protocol_or_cipher, "unsupported protocol"},
        HandshakeFailureCase{"plain_http", X509_V_OK, ssl_error(SSL_R_HTTP_REQUEST),
                             HandshakeFailureKind::protocol_or_cipher, "http request"},
        HandshakeFailureCase{"client_refused_the_server", X509_V_OK,
                             ssl_error(SSL_R_TLSV1_ALERT_UNKNOWN_CA), HandshakeFailureKind::other,
                             "tlsv1 alert unknown ca"},
        HandshakeFailureCase{"peer_left", X509_V_OK, boost::asio::error::eof,
                             HandshakeFailureKind::other,
                             boost::system::error_code(boost::asio::error::eof).message()},
        HandshakeFailureCase{"peer_reset", X509_V_OK, boost::asio::error::connection_reset,
                             HandshakeFailureKind::other, "Connection reset by peer"}),
    [](const auto& test) { return std::string(test.param.name); });

HandshakeFailure failure_from(std::uint8_t last_octet, std::uint16_t port, std::string reason) {
    HandshakeFailure failure;
    failure.peer_address = core::SocketAddressV4{{127, 0, 0, last_octet}, port};
    failure.reason = std::move(reason);
    return failure;
}

TEST(RecentHandshakeFailures, OneAddressKeepsOnlyItsLatestFew) {
    // Fill the list from many addresses, then let one address fail again and again.
    for (std::size_t i = 0; i < kept_handshake_failures; ++i) {
        // One failure per address, so the per-address bound does not interfere. The octets stay
        // distinct and clear of 7, used below, as long as the list keeps at most 253 entries.
        remember_handshake_failure(failure_from(static_cast<std::uint8_t>(10 + i), 1, "other"));
    }
    for (std::uint16_t port = 1; port <= 3 * kept_handshake_failures; ++port) {
        // The port doubles as the reason, which lets the checks tell this address's failures apart
        // and see their order.
        remember_handshake_failure(failure_from(7, port, std::to_string(port)));
    }
    const auto kept = recent_handshake_failures();
    ASSERT_EQ(kept.size(), kept_handshake_failures);
    std::vector<std::string> from_seven;
    for (const HandshakeFailure& failure : kept) {
        // The address can be dereferenced because the first loop has pushed out entries without
        // one, such as those the next test leaves.
        if (failure.peer_address->octets[3] == 7) {
            from_seven.push_back(failure.reason);
        }
    }
    // Its latest, in order; the others that made room for them are the oldest.
    std::vector<std::string> latest;
    // If the list kept 8 entries and 3 per address, ports 1 to 24 would be sent and the reasons
    // expected here would be 22, 23 and 24, the first being 24 - 3 + 1 + 0.
    for (std::size_t i = 0; i < kept_handshake_failures_per_address; ++i) {
        latest.push_back(std::to_string(3 * kept_handshake_failures -
                                        kept_handshake_failures_per_address + 1 + i));
    }
    EXPECT_EQ(from_seven, latest);
    // The address's own entries displace as many others as it may keep. With 3 per address, octets
    // 10, 11 and 12 are gone and 13 is the oldest left.
    EXPECT_EQ(kept.front().peer_address->octets[3], 10 + kept_handshake_failures_per_address);
    EXPECT_EQ(kept.back().reason, std::to_string(3 * kept_handshake_failures));
}

TEST(RecentHandshakeFailures, KeepsTheLatestInOrder) {
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < kept_handshake_failures + extra; ++i) {
        // No peer address is set, and the full list expected below means that such failures are
        // not bounded together as if they came from one address.
        HandshakeFailure failure;
        failure.reason = std::to_string(i);
        remember_handshake_failure(std::move(failure));
    }
    const auto kept = recent_handshake_failures();
    ASSERT_EQ(kept.size(), kept_handshake_failures);
    // With 8 kept, reasons 0 to 12 are pushed, so 5 is the oldest left and 12 the newest.
    EXPECT_EQ(kept.front().reason, std::to_string(extra));
    EXPECT_EQ(kept.back().reason, std::to_string(kept_handshake_failures + extra - 1));
}

}  // namespace
}  // namespace ostiar
