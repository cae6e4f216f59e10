/*
 * Checks which revocation list is chosen among several, and what a TLS context makes of a file of
 * such lists. The first part builds bare CRLs in memory and asks newest_revocation_list for an
 * index. The rest issues real certificates, passes PEM text to TlsFiles and calls context(), which
 * either throws core::FatalError or gives a context to verify client certificates against.
 */
#include "net/tls/revocation_list.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "core/startup_error.hpp"
#include "net/test_pki.hpp"
#include "net/tls/peer_recheck.hpp"

namespace ostiar {
namespace {

// Only what the choice looks at: the last update, the CRL number and whether it is a delta list.
struct List {
    // Counted back from now, so a larger value is an older list.
    int last_update_days_ago = 1;
    std::optional<long> number;
    bool delta = false;
};

// Makes a full list of the given age, with or without a number. It compares nothing: newer(5) is
// simply older than newer(2).
List newer(int last_update_days_ago, std::optional<long> number = std::nullopt) {
    return List{last_update_days_ago, number, false};
}

List delta(int last_update_days_ago, long number) {
    return List{last_update_days_ago, number, true};
}

// The result has neither issuer nor signature set, so it serves for the choice between lists but
// not for verifying anything.
core::X509CrlPtr make_crl(const List& list) {
    core::X509CrlPtr crl(X509_CRL_new());
    // Read anew for each list. Should the second change between two lists of equal age, the later
    // one in the vector gets the later time, which leaves the expected index of the ties the same.
    const std::time_t now = std::time(nullptr);
    std::unique_ptr<ASN1_TIME, core::OpensslFree<ASN1_TIME_free>> last(
        ASN1_TIME_adj(nullptr, now, -list.last_update_days_ago, 0));
    // set1 copies the time, and the add1 calls below encode their value into the extension, so the
    // local owners still free what they hold.
    EXPECT_EQ(X509_CRL_set1_lastUpdate(crl.get(), last.get()), 1);
    if (list.number) {
        std::unique_ptr<ASN1_INTEGER, core::OpensslFree<ASN1_INTEGER_free>> number(
            ASN1_INTEGER_new());
        ASN1_INTEGER_set(number.get(), *list.number);
        EXPECT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0), 1);
    }
    if (list.delta) {
        std::unique_ptr<ASN1_INTEGER, core::OpensslFree<ASN1_INTEGER_free>> base(
            ASN1_INTEGER_new());
        ASN1_INTEGER_set(base.get(), 1);
        // The delta indicator is added as critical, unlike the CRL number above; its presence
        // marks the list as a delta.
        EXPECT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0), 1);
    }
    return crl;
}

struct CrlCase {
    const char* name;
    std::vector<List> lists;
    // Index into `lists`, or none when no list qualifies.
    std::optional<std::size_t> chosen;
};

void PrintTo(const CrlCase& test, std::ostream* out) {
    *out << test.name;
}

class NewestRevocationList : public ::testing::TestWithParam<CrlCase> {};

TEST_P(NewestRevocationList, IsChosenWhereverItStands) {
    std::vector<core::X509CrlPtr> crls;
    for (const List& list : GetParam().lists) {
        crls.push_back(make_crl(list));
    }
    EXPECT_EQ(net::newest_revocation_list(crls), GetParam().chosen);
}

// A CRL number outranks the update time: number 7 from five days ago beats 6 from two days ago.
// Numbers compare as integers: 256 beats 9, though its first encoded byte, 1, is the smaller. With
// equal numbers the update time decides, and on a full tie the last list wins, hence index 2 of
// three. A delta is passed over even with the higher number and the later update.
INSTANTIATE_TEST_SUITE_P(
    RevocationList, NewestRevocationList,
    ::testing::Values(CrlCase{"one", {newer(1)}, 0},
                      CrlCase{"later_update_last", {newer(5), newer(2)}, 1},
                      CrlCase{"later_update_first", {newer(2), newer(5)}, 0},
                      CrlCase{"number_over_update", {newer(2, 6), newer(5, 7)}, 1},
                      CrlCase{"number_over_update_first", {newer(5, 7), newer(2, 6)}, 0},
                      CrlCase{"numbers_by_value", {newer(5, 256), newer(2, 9)}, 0},
                      // Numbers only count when every list has one.
                      CrlCase{"one_unnumbered", {newer(5, 7), newer(2)}, 1},
                      CrlCase{"equal_numbers_by_update", {newer(2, 7), newer(5, 7)}, 0},
                      CrlCase{"equals_the_later_in_the_file", {newer(1), newer(1), newer(1)}, 2},
                      CrlCase{"delta_never", {newer(5, 1), delta(1, 2)}, 0},
                      CrlCase{"only_deltas", {delta(1, 2)}, std::nullopt},
                      CrlCase{"none", {}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// A root, an intermediate CA under it, a door below the intermediate and the server.
struct Chain {
    // The order of these members matters: they are initialised from top to bottom, and each
    // certificate needs its issuer to exist already.
    testing::Identity ca = testing::make_ca("Site CA");
    testing::Identity server = testing::issue(ca, "127.0.0.1", 2);
    testing::Identity intermediate = testing::make_intermediate(ca, "Doors CA", 40);
    testing::Identity door = testing::issue(intermediate, "door-1", 11);
};

// A file whose list no one the service knows signed: the intermediate's certificate must stand
// beside its list, and be a CA that the root issued.
struct RefusedFileCase {
    const char* name;
    // Builds the file's text from the test's own chain, so that a case can mix certificates of the
    // root in use with foreign ones. The lambdas below capture nothing, which lets them convert to
    // this pointer.
    std::string (*file)(const Chain&);
};

void PrintTo(const RefusedFileCase& test, std::ostream* out) {
    *out << test.name;
}

class RefusedRevocationFile : public ::testing::TestWithParam<RefusedFileCase> {};

TEST_P(RefusedRevocationFile, EndsStartUp) {
    const Chain chain;
    const testing::TlsFiles files(chain.ca, chain.server, GetParam().file(chain));
    try {
        (void)files.context();
        ADD_FAILURE() << "the file was accepted";
    } catch (const core::FatalError& error) {
        // The message is checked too, since a FatalError for another reason would not show that
        // the signer was refused.
        EXPECT_NE(std::string(error.what())
                      .find("is not signed by the CA of ca/ca.crt, nor by an "
                            "intermediate CA that it issued"),
                  std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    RevocationList, RefusedRevocationFile,
    ::testing::Values(
        RefusedFileCase{
            "intermediates_list_without_its_certificate",
            [](const Chain& c) { return testing::revocation_list(c.intermediate, {}); }},
        RefusedFileCase{"intermediate_of_another_root",
                        [](const Chain&) {
                            // The stranger shares its name and serial number, 40, with the chain's
                            // own intermediate. Its certificate stands beside its list as
                            // required, so the refusal must come from the root that issued it.
                            const testing::Identity other = testing::make_ca("Other CA");
                            const testing::Identity stranger =
                                testing::make_intermediate(other, "Doors CA", 40);
                            return testing::certificate_pem(stranger) +
                                   testing::revocation_list(stranger, {});
                        }},
        RefusedFileCase{"another_key_under_the_intermediates_name",
                        [](const Chain& c) {
                            // The file holds the genuine intermediate's certificate, but the list
                            // is signed with another key under the same name. Matching the issuer
                            // by name alone would accept it; the signature has to be checked.
                            const testing::Identity other = testing::make_ca("Other CA");
                            const testing::Identity impostor =
                                testing::make_intermediate(other, "Doors CA", 40);
                            return testing::certificate_pem(c.intermediate) +
                                   testing::revocation_list(impostor, {});
                        }},
        // A DCU certificate of the root is no CA: it cannot revoke what stands beside it.
        RefusedFileCase{"a_list_signed_by_a_door_of_the_root",
                        [](const Chain& c) {
                            const testing::Identity door = testing::issue(c.ca, "door-2", 12);
                            return testing::certificate_pem(door) +
                                   testing::revocation_list(door, {});
                        }},
        RefusedFileCase{"a_foreign_list_beside_the_roots_and_the_intermediates",
                        [](const Chain& c) {
                            // The first two lists are properly signed. One foreign list is enough
                            // to refuse the whole file.
                            const testing::Identity other = testing::make_ca("Other CA");
                            return testing::revocation_list(c.ca, {}) +
                                   testing::certificate_pem(c.intermediate) +
                                   testing::revocation_list(c.intermediate, {}) +
                                   testing::revocation_list(other, {});
                        }}),
    [](const auto& test) { return std::string(test.param.name); });

// Each signer's newest list applies, though another signer's list is as new and stands later.
TEST(RevocationList, EachSignersNewestApplies) {
    const Chain chain;
    const testing::Identity sibling = testing::issue(chain.intermediate, "door-2", 12);
    // The intermediate's current list revokes 11, its older one revokes 12, and the root's revokes
    // nothing. Choosing a single newest list for the whole file could take the root's, which
    // stands last, and lose the revocation of 11.
    const std::string file = testing::certificate_pem(chain.intermediate) +
                             testing::revocation_list(chain.intermediate, {11}) +
                             testing::revocation_list(chain.intermediate, {12}, 5) +
                             testing::revocation_list(chain.ca, {});
    const testing::TlsFiles files(chain.ca, chain.server, file);
    const auto context = files.context();
    core::X509StackPtr above(sk_X509_new_null());
    // The push stores the pointer without taking a reference, so a duplicate goes in and `chain`
    // keeps its own certificate.
    ASSERT_TRUE(above && sk_X509_push(above.get(), X509_dup(chain.intermediate.certificate.get())));

    EXPECT_EQ(
        net::verify_client_certificate(context.get(), chain.door.certificate.get(), above.get())
            .result,
        X509_V_ERR_CERT_REVOKED);
    // The sibling has serial number 12, which only the older list revokes, so it passes when the
    // newer list replaces that one instead of adding to it.
    EXPECT_EQ(net::verify_client_certificate(context.get(), sibling.certificate.get(), above.get())
                  .result,
              X509_V_OK)
        << "an older list of the intermediate applies";
}

}  // namespace
}  // namespace ostiar
