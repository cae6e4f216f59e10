// The keys that seal TLS session tickets. They are derived from one secret and the number of the
// current period, so that both hosts of a standby pair that share the secret (ticket.key) seal and
// open the same tickets without talking to each other, and a rotation needs no timer: a new
// period brings a new key. The key of the period before stays live, so that a ticket sealed just
// before a rotation still resumes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace ostiar::net {

// Optional, beside key.pem: the secret both hosts of a pair share. Without it the secret is
// random and lives in memory only (a restart, or the standby, makes every DCU's next handshake a
// full one).
inline constexpr const char* ticket_key_file_name = "ticket.key";
// Exactly this many bytes of random: `openssl rand -out ticket.key 80`.
inline constexpr std::size_t ticket_secret_size = 80;
// How long a key seals new tickets; it opens them for one period more.
inline constexpr std::chrono::hours ticket_key_period{6};

struct TicketKey {
    std::array<unsigned char, 16> name{};  // sent in the clear with the ticket; finds the key
    std::array<unsigned char, 32> hmac{};  // HMAC-SHA256 over the sealed ticket
    std::array<unsigned char, 32> aes{};   // AES-256-CBC of the ticket

    bool operator==(const TicketKey&) const = default;
};

// The key of period number `period` (seconds since the epoch divided by ticket_key_period).
TicketKey derive_ticket_key(std::span<const unsigned char> secret, std::int64_t period);

class SessionTicketKeys {
  public:
    SessionTicketKeys(std::vector<unsigned char> secret, std::function<core::UtcTime()> now);

    // The key that seals a new ticket now.
    TicketKey sealing_key();

    struct Found {
        TicketKey key;
        bool renew = false;  // the previous period's: the client gets a ticket under the current
    };
    // The live key with this name: the current period's or the one before. None for any other
    // (an older ticket, or one another secret sealed): the client then makes a full handshake.
    std::optional<Found> opening_key(std::span<const unsigned char> name);

  private:
    void follow_clock();  // with mutex_ held

    const std::vector<unsigned char> secret_;
    const std::function<core::UtcTime()> now_;
    std::mutex mutex_;  // the workers' handshakes ask at once
    std::optional<std::int64_t> period_;
    TicketKey current_;
    TicketKey previous_;
};

// The keys of the service in `directory`: from ticket.key when it exists, else from a random
// secret. Throws FatalError when the file cannot be read or is not ticket_secret_size bytes long.
std::shared_ptr<SessionTicketKeys> read_session_ticket_keys(const std::filesystem::path& directory,
                                                            std::function<core::UtcTime()> now);

}  // namespace ostiar::net
