// The chain a ticket carries beside its session: what is sealed in comes out, and anything else
// is refused rather than taken for a chain.
#include "net/tls/session_resumption.hpp"

#include <string>

#include <gtest/gtest.h>

#include "net/test_pki.hpp"

namespace ostiar::net {
namespace {

TEST(TicketCertificateChain, RoundTripsInOrderAndRefusesWhatIsNotOne) {
    const auto root = testing::make_ca("root");
    const auto first = testing::make_intermediate(root, "intermediate one", 2).certificate;
    const auto second = testing::make_intermediate(root, "intermediate two", 3).certificate;
    core::X509StackPtr chain(sk_X509_new_null());
    ASSERT_TRUE(chain);
    for (X509* certificate : {first.get(), second.get()}) {
        X509_up_ref(certificate);
        sk_X509_push(chain.get(), certificate);
    }

    const std::string encoded = encode_certificate_chain(chain.get());
    const auto decoded = decode_certificate_chain(encoded);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(sk_X509_num(decoded->get()), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(decoded->get(), 0), first.get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(decoded->get(), 1), second.get()), 0);

    const auto none = decode_certificate_chain(encode_certificate_chain(nullptr));
    ASSERT_TRUE(none) << "no chain (a DCU of the root) is not a broken one";
    EXPECT_EQ(sk_X509_num(none->get()), 0);

    EXPECT_FALSE(decode_certificate_chain(encoded.substr(0, encoded.size() - 1)));
    EXPECT_FALSE(decode_certificate_chain(encoded + "x"));
}

}  // namespace
}  // namespace ostiar::net
