/*
 * Checks the expiry times read from certificates and revocation lists against the ASN.1 times
 * OpenSSL holds for them. A TLS context is built from freshly issued files and read back as a
 * whole, then a peer certificate is read alone, then the conversion from ASN1_TIME by itself. A
 * time that is absent must come back as an empty optional. Certificate times are compared exactly,
 * a list's next update only within a minute.
 */
#include "net/tls/tls_expiry.hpp"

#include <chrono>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "net/test_certificate.hpp"
#include "net/test_pki.hpp"
#include "net/tls/peer_certificate.hpp"

namespace ostiar {
namespace {

using namespace ostiar::testing;
using namespace std::chrono_literals;

// Rounds down to whole seconds, the resolution of the ASN.1 times compared here.
std::time_t seconds_of(core::UtcTime time) {
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

// OpenSSL's own comparison, so the conversion is not checked against itself.
void expect_same_time(const ASN1_TIME* expected, std::optional<core::UtcTime> read,
                      const char* what) {
    // A failed assertion leaves only this helper, before the empty optional is dereferenced; the
    // calling test goes on.
    ASSERT_TRUE(read) << what;
    EXPECT_EQ(ASN1_TIME_cmp_time_t(expected, seconds_of(*read)), 0) << what;
}

// With `expired_days_ago` 0 the list is current; above 0 its next update lies that many days in
// the past. Without a list it has no effect.
struct RevocationCase {
    const char* name;
    bool with_list;
    int expired_days_ago;
};

class TlsExpiry : public ::testing::TestWithParam<RevocationCase> {};

TEST_P(TlsExpiry, ReadsTheServerCertificateTheCaAndTheListsNextUpdate) {
    const Identity ca = make_ca("expiry CA");
    const Identity server = issue(ca, "localhost", 2, 5 * 24 * 3600);
    const std::optional<std::string> list =
        GetParam().with_list ? std::optional(revocation_list(ca, {7}, GetParam().expired_days_ago))
                             : std::nullopt;
    const std::time_t made = std::time(nullptr);
    TlsFiles files(ca, server, list);

    const net::TlsExpiry expiry = net::read_tls_expiry(files.context().get());

    expect_same_time(X509_get0_notAfter(server.certificate.get()), expiry.server_certificate,
                     "server");
    expect_same_time(X509_get0_notAfter(ca.certificate.get()), expiry.ca_certificate, "CA");
    if (!GetParam().with_list) {
        EXPECT_EQ(expiry.crl_next_update, std::nullopt);
        return;
    }
    ASSERT_TRUE(expiry.crl_next_update);
    // A current list runs 7 days ahead. For 2 days past, this is -2, so the expected time is
    // `made` - 172800 seconds.
    const int days_ahead = GetParam().expired_days_ago > 0 ? -GetParam().expired_days_ago : 7;
    const std::time_t expected = made + days_ahead * 86400;
    // The list was signed around `made`: within a minute of it, whatever the machine's speed.
    EXPECT_NEAR(static_cast<double>(seconds_of(*expiry.crl_next_update)),
                static_cast<double>(expected), 60);
}

INSTANTIATE_TEST_SUITE_P(Lists, TlsExpiry,
                         ::testing::Values(RevocationCase{"without_list", false, 0},
                                           RevocationCase{"current_list", true, 0},
                                           RevocationCase{"list_past_its_next_update", true, 2}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PeerCertificate, CarriesTheNotAfterOfTheCertificate) {
    const Identity ca = make_ca("expiry CA");
    const Identity door = issue(ca, "door-1@127.0.0.1", 3, 40 * 24 * 3600);
    core::X509Ref reference(door.certificate.get());
    // `reference` gives up one count when it goes and `door` another, so the certificate needs
    // two. `door.certificate` also stays readable after the move below.
    X509_up_ref(door.certificate.get());
    const net::PeerCertificate peer = net::make_peer_certificate(std::move(reference));
    expect_same_time(X509_get0_notAfter(door.certificate.get()), peer.not_after, "door");
    ASSERT_EQ(peer.common_name, "door-1@127.0.0.1");
}

TEST(PeerCertificate, NoTimeWithoutACertificateOrWithoutANotAfter) {
    EXPECT_EQ(net::make_peer_certificate(core::X509Ref()).not_after, std::nullopt);
    // Made on the spot with a subject only: its validity was never set.
    EXPECT_EQ(
        net::make_peer_certificate(certificate_with_common_names({"door-1@127.0.0.1"})).not_after,
        std::nullopt);
}

TEST(UtcTimeOf, ReadsBothAsn1TimeForms) {
    using TimePtr = std::unique_ptr<ASN1_TIME, core::OpensslFree<ASN1_TIME_free>>;
    // UTCTime before 2050, GeneralizedTime from 2050 on.
    for (const std::time_t seconds : {std::time_t{1'780'000'123}, std::time_t{2'600'000'000}}) {
        // Given null, ASN1_TIME_set allocates the time, which `time` then frees. It picks the form
        // by year: the first value falls in 2026, the second in 2052.
        TimePtr time(ASN1_TIME_set(nullptr, seconds));
        ASSERT_TRUE(time);
        const auto read = net::utc_time_of(time.get());
        ASSERT_TRUE(read) << seconds;
        EXPECT_EQ(seconds_of(*read), seconds);
    }
    EXPECT_EQ(net::utc_time_of(nullptr), std::nullopt);
}

}  // namespace
}  // namespace ostiar
