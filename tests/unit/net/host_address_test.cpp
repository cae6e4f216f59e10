/*
 * Compares net::is_host_address with an expected answer for each address in a table.
 */
#include "net/host_address.hpp"

#include <gtest/gtest.h>

namespace ostiar {
namespace {

struct HostAddressCase {
    std::array<std::uint8_t, 4> address;
    bool hosts;
};

class HostAddress : public ::testing::TestWithParam<HostAddressCase> {};

// Loopback's network is on every host; 192.0.2.0/24 is for documentation and on none.
TEST_P(HostAddress, IsOnlyAnAddressOfAnInterfaceOrTheWildcard) {
    // Both sides are optionals, so an empty result fails the row and cannot pass for false.
    EXPECT_EQ(net::is_host_address(GetParam().address), std::optional<bool>(GetParam().hosts));
}

INSTANTIATE_TEST_SUITE_P(Table, HostAddress,
                         ::testing::Values(HostAddressCase{{127, 0, 0, 1}, true},
                                           HostAddressCase{{0, 0, 0, 0}, true},
                                           HostAddressCase{{192, 0, 2, 1}, false},
                                           HostAddressCase{{127, 0, 0, 2}, true},
                                           HostAddressCase{{128, 0, 0, 1}, false}));

}  // namespace
}  // namespace ostiar
