/*
 * Checks how identify_caller turns a request's certificate slot and peer address into either an
 * Authorized caller or an IdentityRefusal, and which log lines it leaves behind. A table row says
 * what the request holds; request_for builds it, and the parameterised test makes the call under a
 * LogCapture and compares both the outcome and the captured log. Together the rows pin the order
 * of the checks: slot, certificate, common name, peer address, split at '@', address comparison.
 * Two further tests build their slots without the table, for a common name that cannot be
 * converted and for the certificate's expiry.
 */
#include "app/caller.hpp"
#include "app/responses.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "net/test_certificate.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::net;
using namespace ostiar::dcu;
using namespace ostiar::app;
using namespace std::string_literals;

using testing::debug;
using testing::error;
using testing::LogLine;

// An unset slot and a slot without a certificate are different failures: the first is refused with
// "No request extension", the second with "Cannot get certificate reference".
enum class Slot { missing, without_certificate, with_common_names };

// The fields up to peer describe the request, those after it the expected outcome. The rows fill
// them by position, so a change of order here has to be repeated in the rows.
struct IdentifyCase {
    // Ends up in the test's name, so GoogleTest accepts only letters, digits and underscores, and
    // no two rows may share a name.
    std::string name;
    Slot slot;
    // Read only for with_common_names. The order matters, because the first name alone decides.
    std::vector<std::string> common_names;
    std::string peer;  // "ip:port", empty when the request has no peer address
    unsigned status;   // 0: identified
    // The id when status is 0, otherwise the refusal's message. The 401 rows expect an empty
    // message: the details go to the log and not into the refusal.
    std::string id_or_message;
    // The complete log in order, with levels; an extra line fails the row just as a missing one
    // does.
    std::vector<LogLine> log;
};

// GoogleTest prints a failing row through this operator; without it the row would appear as a dump
// of its bytes.
std::ostream& operator<<(std::ostream& out, const IdentifyCase& c) {
    return out << c.name;
}

// Sets only what the row asks for. Slot::missing passes both branches and leaves peer_certificate
// as constructed, which is how the "No request extension" row comes about.
HttpRequest request_for(const IdentifyCase& c) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/";
    if (c.slot == Slot::without_certificate) {
        request.peer_certificate = testing::slot_of(X509Ref());
    } else if (c.slot == Slot::with_common_names) {
        // The list may be empty: that gives a certificate without a common name, refused with
        // "Cannot get Name entry reference".
        request.peer_certificate = testing::slot_with_common_names(c.common_names);
    }
    // Empty means that there is no address at all, so it must not reach the parser as if it were a
    // malformed one.
    if (!c.peer.empty()) {
        request.peer_address = parse_socket_address_v4(c.peer);
    }
    return request;
}

// The leading :: is needed: inside this namespace plain testing means ostiar::testing, the home of
// LogCapture and the certificate helpers.
class Identify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, YieldsTheIdOrTheRefusalWithItsLogLines) {
    const IdentifyCase& c = GetParam();
    HttpRequest request = request_for(c);
    // Starts after the request is built, so lines logged while building it would not count.
    testing::LogCapture log;
    auto result = identify_caller(request);
    if (c.status == 0) {
        // ASSERT rather than EXPECT, because std::get on the wrong alternative below would throw.
        ASSERT_TRUE(std::holds_alternative<Authorized>(result));
        EXPECT_EQ(std::get<Authorized>(result).id, c.id_or_message);
    } else {
        ASSERT_TRUE(std::holds_alternative<IdentityRefusal>(result));
        // The status is taken from refusal_response, so the rows also cover the mapping of
        // refusals to 500 and 401.
        EXPECT_EQ(refusal_response(std::get<IdentityRefusal>(result)).status, c.status);
        EXPECT_EQ(std::get<IdentityRefusal>(result).message, c.id_or_message);
    }
    EXPECT_EQ(log.take(), c.log);
}

// The error line of the 500 refusals: the refusal's own message behind a fixed prefix.
LogLine failed(const std::string& message) {
    return error("Error identifying reader: " + message);
}

// The wrong-address line names the certificate's CN (escaped) and the connection's address.
LogLine refused_as_invalid(const std::string& common_name, const std::string& address) {
    return error("Error DCU provided invalid identity: certificate " + common_name + " used from " +
                 address);
}

INSTANTIATE_TEST_SUITE_P(
    Identification, Identify,
    ::testing::Values(
        IdentifyCase{"NoSlot",
                     Slot::missing,
                     {},
                     "10.0.0.5:1",
                     500,
                     "No request extension",
                     {failed("No request extension")}},
        IdentifyCase{"NoCertificate",
                     Slot::without_certificate,
                     {},
                     "10.0.0.5:1",
                     500,
                     "Cannot get certificate reference",
                     {failed("Cannot get certificate reference")}},
        IdentifyCase{"NoCommonNameIsCheckedBeforeTheAddress",
                     Slot::with_common_names,
                     {},
                     "",
                     500,
                     "Cannot get Name entry reference",
                     {failed("Cannot get Name entry reference")}},
        IdentifyCase{"NoPeerAddressIsCheckedBeforeTheSplit",
                     Slot::with_common_names,
                     {"dcu-7"},
                     "",
                     500,
                     "Cannot get remote addr",
                     {failed("Cannot get remote addr")}},
        IdentifyCase{"NoAt",
                     Slot::with_common_names,
                     {"dcu-7"},
                     "10.0.0.5:40312",
                     500,
                     "Malformed certificate CN",
                     {failed("Malformed certificate CN")}},
        IdentifyCase{"TwoAts",
                     Slot::with_common_names,
                     {"a@b@10.0.0.5"},
                     "10.0.0.5:40312",
                     500,
                     "Malformed certificate CN",
                     {failed("Malformed certificate CN")}},
        IdentifyCase{"Matching",
                     Slot::with_common_names,
                     {"dcu-7@10.0.0.5"},
                     "10.0.0.5:40312",
                     0,
                     "dcu-7",
                     {debug("CN[1] 10.0.0.5 == 10.0.0.5"), debug("DCU id_string: 'dcu-7'")}},
        IdentifyCase{"OtherSourceAddress",
                     Slot::with_common_names,
                     {"dcu-7@10.0.0.5"},
                     "10.0.0.6:40312",
                     401,
                     "",
                     {debug("CN[1] 10.0.0.5 == 10.0.0.6"),
                      refused_as_invalid("dcu-7@10.0.0.5", "10.0.0.6")}},
        IdentifyCase{"EmptyId",
                     Slot::with_common_names,
                     {"@10.0.0.5"},
                     "10.0.0.5:1",
                     0,
                     "",
                     {debug("CN[1] 10.0.0.5 == 10.0.0.5"), debug("DCU id_string: ''")}},
        IdentifyCase{"LeadingZerosNeverMatch",
                     Slot::with_common_names,
                     {"dcu-7@010.0.0.5"},
                     "10.0.0.5:1",
                     401,
                     "",
                     {debug("CN[1] 010.0.0.5 == 10.0.0.5"),
                      refused_as_invalid("dcu-7@010.0.0.5", "10.0.0.5")}},
        IdentifyCase{"PortInTheCommonName",
                     Slot::with_common_names,
                     {"dcu-7@10.0.0.5:1"},
                     "10.0.0.5:1",
                     401,
                     "",
                     {debug("CN[1] 10.0.0.5:1 == 10.0.0.5"),
                      refused_as_invalid("dcu-7@10.0.0.5:1", "10.0.0.5")}},
        IdentifyCase{"TrailingSpace",
                     Slot::with_common_names,
                     {"dcu-7@10.0.0.5 "},
                     "10.0.0.5:1",
                     401,
                     "",
                     {debug("CN[1] 10.0.0.5  == 10.0.0.5"),
                      refused_as_invalid("dcu-7@10.0.0.5 ", "10.0.0.5")}},
        IdentifyCase{"FirstCommonNameCounts",
                     Slot::with_common_names,
                     {"dcu-7@10.0.0.5", "dcu-8@10.0.0.6"},
                     "10.0.0.5:1",
                     0,
                     "dcu-7",
                     {debug("CN[1] 10.0.0.5 == 10.0.0.5"), debug("DCU id_string: 'dcu-7'")}},
        IdentifyCase{"SecondCommonNameIgnored",
                     Slot::with_common_names,
                     {"dcu-8@10.0.0.6", "dcu-7@10.0.0.5"},
                     "10.0.0.5:1",
                     401,
                     "",
                     {debug("CN[1] 10.0.0.6 == 10.0.0.5"),
                      refused_as_invalid("dcu-8@10.0.0.6", "10.0.0.5")}},
        IdentifyCase{
            "IdKeptAsWritten",
            Slot::with_common_names,
            {" T\xC3\xBCr 7 @10.0.0.5"},
            "10.0.0.5:1",
            0,
            " T\xC3\xBCr 7 ",
            {debug("CN[1] 10.0.0.5 == 10.0.0.5"), debug("DCU id_string: ' T\xC3\xBCr 7 '")}},
        // Outside text is escaped where it enters a line; the id itself stays as written.
        IdentifyCase{"ControlCharactersInTheIdAreEscapedInTheLogOnly",
                     Slot::with_common_names,
                     {"d\"1\r\n\0\\@10.0.0.5"s},
                     "10.0.0.5:1",
                     0,
                     "d\"1\r\n\0\\"s,
                     {debug("CN[1] 10.0.0.5 == 10.0.0.5"),
                      debug("DCU id_string: 'd\\\"1\\x0d\\x0a\\x00\\\\'")}},
        IdentifyCase{"ForgedRecordInTheAddressPieceStaysOnItsLine",
                     Slot::with_common_names,
                     {"x@10.0.0.5\n<14>Jan  1 00:00:00 ostiar[0]: DCU door-3 is UP"},
                     "10.0.0.5:1",
                     401,
                     "",
                     {debug("CN[1] 10.0.0.5\\x0a<14>Jan  1 00:00:00 ostiar[0]: DCU door-3 is UP "
                            "== 10.0.0.5"),
                      refused_as_invalid("x@10.0.0.5\\x0a<14>Jan  1 00:00:00 ostiar[0]: DCU "
                                         "door-3 is UP",
                                         "10.0.0.5")}},
        IdentifyCase{
            "LongestAddress",
            Slot::with_common_names,
            {"x@255.255.255.255"},
            "255.255.255.255:65535",
            0,
            "x",
            {debug("CN[1] 255.255.255.255 == 255.255.255.255"), debug("DCU id_string: 'x'")}}),
    [](const auto& test) { return test.param.name; });

// Here the common name is present but cannot be converted. The refusal is of kind unreadable and
// carries the text kept in the slot instead of one of the table's fixed messages.
TEST(Identification, UnconvertibleCommonNameReportsOpenSslsText) {
    HttpRequest request;
    request.peer_certificate = testing::slot_of(testing::certificate_with_broken_common_name());
    request.peer_address = parse_socket_address_v4("10.0.0.5:1");
    // Read from the slot instead of being spelled out, as OpenSSL's wording can differ between
    // versions.
    const std::string openssl_text = request.peer_certificate->common_name_failure;
    // With an empty text the comparisons below could pass without showing that a reason was handed
    // on.
    ASSERT_FALSE(openssl_text.empty());

    testing::LogCapture log;
    auto result = identify_caller(request);
    ASSERT_TRUE(std::holds_alternative<IdentityRefusal>(result));
    EXPECT_EQ(std::get<IdentityRefusal>(result).kind, IdentityRefusalKind::unreadable);
    EXPECT_EQ(std::get<IdentityRefusal>(result).message, openssl_text);
    EXPECT_EQ(log.take(), std::vector<LogLine>{failed(openssl_text)});
}

// The connection's certificate time goes with the identified caller to the endpoints.
TEST(Identification, AnIdentifiedCallerCarriesItsCertificatesExpiry) {
    const UtcTime not_after(std::chrono::seconds(1'780'000'000));
    HttpRequest request;
    // Built directly so that the expiry can be chosen. The X509Ref is empty and the caller is
    // still identified, so identification works from the common name stored in the slot.
    request.peer_certificate = std::make_shared<const PeerCertificate>(
        PeerCertificate{X509Ref(), "door-1@10.0.0.5", {}, not_after});
    request.peer_address = parse_socket_address_v4("10.0.0.5:1");
    testing::LogCapture log;
    auto result = identify_caller(request);
    ASSERT_TRUE(std::holds_alternative<Authorized>(result));
    EXPECT_EQ(std::get<Authorized>(result).id, "door-1");
    EXPECT_EQ(std::get<Authorized>(result).certificate_expiry, not_after);
}

}  // namespace
}  // namespace ostiar
