/*
 * Turns one secret and the clock into the keys that seal and open session tickets. The secret
 * comes from a file or from the random generator and stays fixed for the life of the object; each
 * request for a key first brings the pair of live keys up to the current period, under the mutex.
 * Since a key depends on nothing but the secret and the period's number, hosts with the same
 * secret and clocks in the same period hold the same pair.
 */
#include "net/tls/session_ticket_keys.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/openssl_handles.hpp"
#include "core/startup_error.hpp"

namespace ostiar::net {

namespace {

// Part of every derived key: hosts whose labels differ could not open each other's tickets, even
// with the same secret.
constexpr std::string_view derivation_label = "ostiar session ticket key";

// With periods of 6 hours, 37 hours after the epoch gives 6. One hour before it, the division
// gives 0 with a negative remainder, so the result is -1.
std::int64_t period_at(core::UtcTime time) {
    const auto since_epoch = time.time_since_epoch();
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(ticket_key_period);
    auto number = since_epoch / period;
    if (since_epoch % period < std::chrono::nanoseconds::zero()) {
        --number;  // before the epoch: round down, not toward zero
    }
    return static_cast<std::int64_t>(number);
}

}  // namespace

TicketKey derive_ticket_key(std::span<const unsigned char> secret, std::int64_t period) {
    // HKDF's expand step with SHA-256: the secret is random already, so it needs no extract. The
    // info is the label, then the period's number in 8 bytes, most significant first.
    std::vector<unsigned char> info(derivation_label.begin(), derivation_label.end());
    // Written byte by byte, so that the host's byte order does not matter: period 258 ends in the
    // bytes 1, 2. The cast to unsigned keeps the shift well defined for a negative period.
    for (int shift = 56; shift >= 0; shift -= 8) {
        info.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(period) >> shift));
    }
    const std::unique_ptr<EVP_KDF, core::OpensslFree<EVP_KDF_free>> hkdf(
        EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    const std::unique_ptr<EVP_KDF_CTX, core::OpensslFree<EVP_KDF_CTX_free>> derivation(
        hkdf ? EVP_KDF_CTX_new(hkdf.get()) : nullptr);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    // The parameters point at mode, digest, secret and info without copying them, so all four must
    // outlive the derivation below.
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<unsigned char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char,
               sizeof(TicketKey::name) + sizeof(TicketKey::hmac) + sizeof(TicketKey::aes)>
        stream{};
    const bool derived = derivation && EVP_KDF_derive(derivation.get(), stream.data(),
                                                      stream.size(), parameters) == 1;
    assert(derived);
    (void)derived;
    // The 80 bytes are cut in a fixed order: 0 to 15 the name, 16 to 47 the HMAC key, 48 to 79 the
    // AES key. Another order would make different keys from the same secret.
    TicketKey key;
    std::memcpy(key.name.data(), stream.data(), key.name.size());
    std::memcpy(key.hmac.data(), stream.data() + key.name.size(), key.hmac.size());
    std::memcpy(key.aes.data(), stream.data() + key.name.size() + key.hmac.size(), key.aes.size());
    return key;
}

SessionTicketKeys::SessionTicketKeys(std::vector<unsigned char> secret,
                                     std::function<core::UtcTime()> now)
    : secret_(std::move(secret)), now_(std::move(now)) {
    assert(!secret_.empty() && now_);
}

// Compares for inequality, so a clock set back derives anew too, as does a jump over several
// periods. The first call always derives, as period_ is still empty.
void SessionTicketKeys::follow_clock() {
    const std::int64_t period = period_at(now_());
    if (period_ == period) {
        return;
    }
    current_ = derive_ticket_key(secret_, period);
    previous_ = derive_ticket_key(secret_, period - 1);
    // Set last: if a derivation throws, the next call derives both keys again.
    period_ = period;
}

// Returns a copy, which stays valid after the lock is released and another thread moves to a new
// period.
TicketKey SessionTicketKeys::sealing_key() {
    std::lock_guard lock(mutex_);
    follow_clock();
    return current_;
}

std::optional<SessionTicketKeys::Found> SessionTicketKeys::opening_key(
    std::span<const unsigned char> name) {
    std::lock_guard lock(mutex_);
    follow_clock();
    // Compares the lengths too, so a name that is not 16 bytes long matches no key.
    const auto named = [&](const TicketKey& key) {
        return std::equal(name.begin(), name.end(), key.name.begin(), key.name.end());
    };
    if (named(current_)) {
        return Found{current_, false};
    }
    if (named(previous_)) {
        return Found{previous_, true};
    }
    return std::nullopt;
}

std::shared_ptr<SessionTicketKeys> read_session_ticket_keys(const std::filesystem::path& directory,
                                                            std::function<core::UtcTime()> now) {
    const std::filesystem::path path = directory / ticket_key_file_name;
    std::error_code error;
    // Only a file known to be absent leads to a random secret. If the check itself fails, the read
    // below is tried and reports the error.
    if (!std::filesystem::exists(path, error) && !error) {
        std::vector<unsigned char> secret(ticket_secret_size);
        if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
            throw core::FatalError(fmt::format("could not make a session ticket secret: {}",
                                               core::take_openssl_errors()));
        }
        return std::make_shared<SessionTicketKeys>(std::move(secret), std::move(now));
    }
    std::string text;
    try {
        text = core::read_file_text(path);
    } catch (const core::FileTextError& failure) {
        throw core::FatalError(fmt::format("could not read the session ticket secret {}: {}",
                                           path.string(), failure.what()));
    }
    // The size must match exactly: a newline added at the end makes 81 bytes and is refused.
    if (text.size() != ticket_secret_size) {
        throw core::FatalError(fmt::format(
            "the session ticket secret {} holds {} bytes, not {}; make it with `openssl rand -out "
            "{} {}` and copy it to the standby",
            path.string(), text.size(), ticket_secret_size, ticket_key_file_name,
            ticket_secret_size));
    }
    return std::make_shared<SessionTicketKeys>(std::vector<unsigned char>(text.begin(), text.end()),
                                               std::move(now));
}

}  // namespace ostiar::net
