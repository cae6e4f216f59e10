// The ticket keys: one per period of a secret, the previous period's still opening; two holders
// of one secret agree, holders of two secrets never do.
#include "net/tls/session_ticket_keys.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;

// Every byte is `fill`, so equal fills give equal secrets and different fills give different ones.
std::vector<unsigned char> secret(unsigned char fill) {
    return std::vector<unsigned char>(ticket_secret_size, fill);
}

// A clock the test moves; starts mid-period.
struct ManualClock {
    // This is 1000.5 periods after the epoch: a quarter period can be added without leaving period
    // 1000, while a whole one always lands in the next.
    core::UtcTime now = core::UtcTime{} + 1000 * ticket_key_period + ticket_key_period / 2;
    std::function<core::UtcTime()> function() {
        // The lambda holds a pointer to this clock, so each test declares the clock before the
        // keys that read it and moves time by changing `now`.
        return [this] { return now; };
    }
};

TEST(SessionTicketKeys, SealsWithOneKeyPerPeriodAndOpensTheCurrentAndThePrevious) {
    ManualClock clock;
    SessionTicketKeys keys(secret(1), clock.function());
    const TicketKey first = keys.sealing_key();
    // Now at 1000.75 periods, still in period 1000.
    clock.now += ticket_key_period / 4;
    EXPECT_EQ(keys.sealing_key(), first) << "rotated within its period";

    clock.now += ticket_key_period;  // the next period
    const TicketKey second = keys.sealing_key();
    EXPECT_NE(second, first);
    EXPECT_NE(second.name, first.name);

    const auto current = keys.opening_key(second.name);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->key, second);
    EXPECT_FALSE(current->renew);
    const auto previous = keys.opening_key(first.name);
    ASSERT_TRUE(previous) << "a rotation broke the tickets sealed just before it";
    EXPECT_EQ(previous->key, first);
    EXPECT_TRUE(previous->renew) << "a ticket of the previous key is not renewed";

    // At 1002.75 periods, only the keys of periods 1002 and 1001 may open: `first` belongs to
    // 1000, `second` to 1001.
    clock.now += ticket_key_period;
    EXPECT_FALSE(keys.opening_key(first.name)) << "a key two periods old still opens";
    EXPECT_TRUE(keys.opening_key(second.name));
}

TEST(SessionTicketKeys, HoldersOfOneSecretAgreeAndOfTwoSecretsDoNot) {
    ManualClock clock;
    SessionTicketKeys active(secret(7), clock.function());
    // Shares only the secret's bytes and the clock with `active`, so a key they agree on must
    // follow from those two alone.
    SessionTicketKeys standby(secret(7), clock.function());
    SessionTicketKeys other(secret(8), clock.function());

    const TicketKey sealed = active.sealing_key();
    const auto opened = standby.opening_key(sealed.name);
    ASSERT_TRUE(opened) << "the standby does not open the active host's tickets";
    EXPECT_EQ(opened->key, sealed);
    EXPECT_FALSE(other.opening_key(sealed.name));
    EXPECT_NE(other.sealing_key(), sealed);
}

TEST(SessionTicketKeys, UnknownNamesOpenNothing) {
    ManualClock clock;
    SessionTicketKeys keys(secret(3), clock.function());
    const std::array<unsigned char, 16> zeros{};
    EXPECT_FALSE(keys.opening_key(zeros));
    const TicketKey key = keys.sealing_key();
    // A lookup that compared only as many bytes as it was given would match here.
    EXPECT_FALSE(keys.opening_key(std::span(key.name).first(8))) << "a prefix of a name opened";
}

TEST(DeriveTicketKey, PartsDifferAndPeriodsDiffer) {
    const auto bytes = secret(5);
    const TicketKey key = derive_ticket_key(bytes, 42);
    EXPECT_EQ(derive_ticket_key(bytes, 42), key);
    EXPECT_NE(derive_ticket_key(bytes, 43), key);
    // The sign of the period must count: dropping it would give periods 42 and -42 the same key.
    EXPECT_NE(derive_ticket_key(bytes, -42), key);
    // Compares as many bytes as `hmac` holds, so `aes` must be at least that long.
    EXPECT_FALSE(std::equal(key.hmac.begin(), key.hmac.end(), key.aes.begin()))
        << "the MAC key and the cipher key are the same bytes";
}

TEST(SessionTicketKeys, PeriodsBeforeTheEpochRoundDown) {
    ManualClock clock;
    clock.now = core::UtcTime{} - 1s;  // period -1, not 0
    SessionTicketKeys keys(secret(9), clock.function());
    // Division that truncates toward zero would put -1 s in period 0, merging the periods on both
    // sides of the epoch.
    EXPECT_EQ(keys.sealing_key(), derive_ticket_key(secret(9), -1));
}

}  // namespace
}  // namespace ostiar::net
