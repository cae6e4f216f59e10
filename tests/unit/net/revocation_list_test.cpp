#include "net/revocation_list.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace ostiar {
namespace {

// Only what the choice looks at: the last update, the CRL number and whether it is a delta list.
struct List {
    int last_update_days_ago = 1;
    std::optional<long> number;
    bool delta = false;
};

List newer(int last_update_days_ago, std::optional<long> number = std::nullopt) {
    return List{last_update_days_ago, number, false};
}

List delta(int last_update_days_ago, long number) {
    return List{last_update_days_ago, number, true};
}

core::X509CrlPtr make_crl(const List& list) {
    core::X509CrlPtr crl(X509_CRL_new());
    const std::time_t now = std::time(nullptr);
    std::unique_ptr<ASN1_TIME, core::OpensslFree<ASN1_TIME_free>> last(
        ASN1_TIME_adj(nullptr, now, -list.last_update_days_ago, 0));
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
        EXPECT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0), 1);
    }
    return crl;
}

struct CrlCase {
    const char* name;
    std::vector<List> lists;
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

}  // namespace
}  // namespace ostiar
