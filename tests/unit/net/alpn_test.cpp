/*
 * Checks that select_application_protocol picks h2 even when the client lists http/1.1 first, and
 * returns nullopt when neither is offered.
 */
#include "net/tls/alpn.hpp"

#include <gtest/gtest.h>

namespace ostiar {
namespace {

using namespace ostiar::net;

struct AlpnCase {
    std::string name;
    std::string client_list;  // wire form: length byte, then the name
    std::optional<std::string_view> selected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const AlpnCase& c, std::ostream* out) {
    *out << c.name;
}

class AlpnSelection : public ::testing::TestWithParam<AlpnCase> {};

TEST_P(AlpnSelection, PrefersH2ThenHttp11) {
    EXPECT_EQ(select_application_protocol(GetParam().client_list), GetParam().selected);
}

using namespace std::string_literals;

// A hex escape takes in every hex digit that follows, so a length byte such as \x08 ends correctly
// only because the name after it starts with a letter beyond f. Split the literal after the length
// byte for a name that starts with a digit or a to f.
INSTANTIATE_TEST_SUITE_P(
    Alpn, AlpnSelection,
    ::testing::Values(AlpnCase{"h2_and_http11", "\x08http/1.1\x02h2"s, "h2"},
                      AlpnCase{"only_http11", "\x08http/1.1"s, "http/1.1"},
                      AlpnCase{"http11_behind_others", "\x06spdy/3\x08http/1.1"s, "http/1.1"},
                      AlpnCase{"others_only", "\x06spdy/3\x03h2c"s, std::nullopt},
                      AlpnCase{"empty", ""s, std::nullopt},
                      AlpnCase{"http10_is_not_http11", "\x08http/1.0"s, std::nullopt}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace ostiar
