// A resumed session's client is verified against the lists in force as a full handshake would
// verify it; only the signatures, already verified under the same anchor, are skipped.
#include <openssl/x509_vfy.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/test_pki.hpp"
#include "net/tls/peer_recheck.hpp"

namespace ostiar::net {
namespace {

using testing::Identity;
using testing::TlsFiles;

// A root, an intermediate below it, a door of each, and the lists the case asks for.
struct ResumingSite {
    Identity ca = testing::make_ca("Resuming CA");
    Identity server = testing::issue(ca, "127.0.0.1", 2);
    Identity intermediate = testing::make_intermediate(ca, "Resuming doors CA", 40);
    Identity door_below = testing::issue(intermediate, "door-below", 11);
    Identity door_of_root = testing::issue(ca, "door-root", 13);
    Identity expired_door = testing::issue(ca, "door-expired", 14, -60);
};

struct ResumedCase {
    const char* name;
    std::optional<std::vector<long>> root_revokes;  // none: no list of the root
    int root_list_expired_days_ago;                 // 0: current
    std::optional<std::vector<long>> intermediate_revokes;
    long below;    // the door below the intermediate
    long of_root;  // the door of the root
    long expired;  // the door of the root whose certificate expired
};

void PrintTo(const ResumedCase& c, std::ostream* out) {
    *out << c.name;
}

class ResumedVerification : public ::testing::TestWithParam<ResumedCase> {};

TEST_P(ResumedVerification, AgreesWithTheFullVerification) {
    const ResumedCase& c = GetParam();
    const ResumingSite site;
    std::string lists;
    if (c.root_revokes) {
        lists += testing::revocation_list(site.ca, *c.root_revokes, c.root_list_expired_days_ago);
    }
    if (c.intermediate_revokes) {
        lists += testing::certificate_pem(site.intermediate) +
                 testing::revocation_list(site.intermediate, *c.intermediate_revokes);
    }
    const TlsFiles files(site.ca, site.server,
                         lists.empty() ? std::nullopt : std::optional<std::string>(lists));
    const auto context = files.context();
    const auto anchor = certificate_digest(site.ca.certificate.get());
    ASSERT_TRUE(anchor);
    core::X509StackPtr chain(sk_X509_new_null());
    ASSERT_TRUE(chain && sk_X509_push(chain.get(), X509_dup(site.intermediate.certificate.get())));

    struct Door {
        const Identity& identity;
        STACK_OF(X509) * chain;
        long expected;
    };
    for (const Door& door :
         {Door{site.door_below, chain.get(), c.below}, Door{site.door_of_root, nullptr, c.of_root},
          Door{site.expired_door, nullptr, c.expired}}) {
        X509* certificate = door.identity.certificate.get();
        const ClientVerification full =
            verify_client_certificate(context.get(), certificate, door.chain);
        const ClientVerification resumed =
            verify_resumed_client_certificate(context.get(), certificate, door.chain, *anchor);
        EXPECT_EQ(resumed.result, door.expected) << X509_verify_cert_error_string(resumed.result);
        EXPECT_EQ(resumed.result, full.result) << X509_verify_cert_error_string(full.result);
        EXPECT_EQ(resumed.depth, full.depth);
        EXPECT_EQ(recheck_verdict(resumed), recheck_verdict(full));
    }
}

constexpr long resumed_valid = X509_V_OK;
constexpr long resumed_revoked = X509_V_ERR_CERT_REVOKED;
constexpr long resumed_expired = X509_V_ERR_CERT_HAS_EXPIRED;

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumedVerification,
    ::testing::Values(ResumedCase{"no_lists", std::nullopt, 0, std::nullopt, resumed_valid,
                                  resumed_valid, resumed_expired},
                      ResumedCase{"nothing_revoked", std::vector<long>{}, 0, std::vector<long>{},
                                  resumed_valid, resumed_valid, resumed_expired},
                      ResumedCase{"door_of_root_revoked", std::vector<long>{13}, 0, std::nullopt,
                                  resumed_valid, resumed_revoked, resumed_expired},
                      // Revoked and expired: the revocation is what a handshake reports.
                      ResumedCase{"expired_door_revoked", std::vector<long>{14}, 0, std::nullopt,
                                  resumed_valid, resumed_valid, resumed_revoked},
                      ResumedCase{"intermediate_revoked", std::vector<long>{40}, 0, std::nullopt,
                                  resumed_revoked, resumed_valid, resumed_expired},
                      ResumedCase{"door_below_revoked_by_its_issuer", std::vector<long>{}, 0,
                                  std::vector<long>{11}, resumed_revoked, resumed_valid,
                                  resumed_expired},
                      // A stale list locks no door out, and its revocations still hold.
                      ResumedCase{"stale_list", std::vector<long>{13}, 2, std::nullopt,
                                  resumed_valid, resumed_revoked, resumed_expired}),
    [](const auto& test) { return std::string(test.param.name); });

// A CA of the same name with another key: the anchor the session was verified under is gone, so
// the chain is verified whole and the door no longer passes.
TEST(ResumedVerificationAnchor, ANewCaOfTheSameNameVerifiesTheWholeChain) {
    const ResumingSite site;
    const Identity renewed = testing::make_ca("Resuming CA");
    const TlsFiles files(renewed, testing::issue(renewed, "127.0.0.1", 2));
    const auto context = files.context();
    const auto old_anchor = certificate_digest(site.ca.certificate.get());
    ASSERT_TRUE(old_anchor);
    const ClientVerification resumed = verify_resumed_client_certificate(
        context.get(), site.door_of_root.certificate.get(), nullptr, *old_anchor);
    EXPECT_NE(resumed.result, X509_V_OK);
    EXPECT_EQ(recheck_verdict(resumed), RecheckVerdict::unknown_ca)
        << X509_verify_cert_error_string(resumed.result);
}

// What the anchor vouches for is not verified twice: a signature is checked only when the anchor
// is not the one the session was verified under.
TEST(ResumedVerificationAnchor, SignaturesAreVerifiedOnlyUnderAnotherAnchor) {
    const ResumingSite site;
    const TlsFiles files(site.ca, site.server);
    const auto context = files.context();
    const auto anchor = certificate_digest(site.ca.certificate.get());
    ASSERT_TRUE(anchor);
    core::X509Ptr broken(X509_dup(site.door_of_root.certificate.get()));
    ASSERT_TRUE(broken);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, broken.get());
    ASSERT_TRUE(signature != nullptr && ASN1_STRING_length(signature) > 0);
    const_cast<unsigned char*>(ASN1_STRING_get0_data(signature))[0] ^= 0x01;

    EXPECT_EQ(verify_client_certificate(context.get(), broken.get(), nullptr).result,
              X509_V_ERR_CERT_SIGNATURE_FAILURE);
    EXPECT_EQ(
        verify_resumed_client_certificate(context.get(), broken.get(), nullptr, AnchorDigest{})
            .result,
        X509_V_ERR_CERT_SIGNATURE_FAILURE);
    EXPECT_EQ(
        verify_resumed_client_certificate(context.get(), broken.get(), nullptr, *anchor).result,
        X509_V_OK);
}

}  // namespace
}  // namespace ostiar::net
