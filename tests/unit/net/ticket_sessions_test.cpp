// The sessions kept for the tickets sealed: a DCU whose ticket's session is kept resumes it
// without the ticket being opened, checked against the lists in force all the same; the store
// stays within its bound and its sessions' lifetime.
#include "net/tls/ticket_sessions.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "net/test_pki.hpp"
#include "net/tls/session_resumption.hpp"

namespace ostiar::net {
namespace {

using testing::Identity;
using testing::TlsFiles;

std::shared_ptr<SessionTicketKeys> random_ticket_keys(unsigned char seed) {
    return std::make_shared<SessionTicketKeys>(
        std::vector<unsigned char>(ticket_secret_size, seed),
        [] { return core::UtcTime(std::chrono::hours(24 * 365 * 50)); });
}

// Runs the handshake of `client` and `server` over memory buffers; true when both finished.
bool shake_hands(SSL* client, SSL* server) {
    BIO* to_server = BIO_new(BIO_s_mem());
    BIO* to_client = BIO_new(BIO_s_mem());
    SSL_set_bio(client, to_client, to_server);
    BIO_up_ref(to_server);
    BIO_up_ref(to_client);
    SSL_set_bio(server, to_server, to_client);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
        for (auto [ssl, done] :
             {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
            if (*done) {
                continue;
            }
            const int result = SSL_do_handshake(ssl);
            if (result == 1) {
                *done = true;
            } else if (const int error = SSL_get_error(ssl, result);
                       error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return false;
            }
        }
    }
    return client_done && server_done;
}

struct Resumption {
    bool handshake = false;
    bool resumed = false;
};

// One connection of `door` to `server_context`, offering `session` (may be null); the client's
// new session lands in `session`.
Resumption connect_once(SSL_CTX* server_context, const Identity& door, SessionPtr& session) {
    const auto client_context = testing::client_context(door);
    SSL_CTX_set_max_proto_version(client_context.get(), TLS1_2_VERSION);
    core::SslPtr client(SSL_new(client_context.get()));
    core::SslPtr server(SSL_new(server_context));
    if (session) {
        SSL_set_session(client.get(), session.get());
    }
    Resumption outcome;
    outcome.handshake = shake_hands(client.get(), server.get());
    outcome.resumed = outcome.handshake && SSL_session_reused(server.get()) == 1;
    if (outcome.handshake) {
        session.reset(SSL_get1_session(client.get()));
        // As a DCU that closes: OpenSSL would otherwise take the session for a broken one.
        SSL_set_shutdown(client.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    return outcome;
}

struct KeptCase {
    const char* name;
    bool other_keys;  // the second context's keys cannot open the first's tickets
    bool kept;        // both contexts keep their tickets' sessions, in one store
    bool revoked;     // the second context's list revokes the door
    bool handshake;
    bool resumed;
};

void PrintTo(const KeptCase& c, std::ostream* out) {
    *out << c.name;
}

class KeptSessionResumption : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptSessionResumption, ResumesAKeptSessionOnlyWhileItsCertificatePasses) {
    const KeptCase& c = GetParam();
    const Identity ca = testing::make_ca("Kept CA");
    const Identity server = testing::issue(ca, "127.0.0.1", 2);
    const Identity door = testing::issue(ca, "door-7", 17);
    const auto sessions =
        c.kept ? std::make_shared<TicketSessions>(8, std::chrono::hours(6)) : nullptr;
    const TlsFiles first_files(ca, server);
    const TlsFiles second_files(
        ca, server,
        testing::revocation_list(ca, c.revoked ? std::vector<long>{17} : std::vector<long>{}));
    const auto first = first_files.context();
    const auto second = second_files.context();
    enable_session_resumption(first.get(), random_ticket_keys(1), sessions);
    enable_session_resumption(second.get(), random_ticket_keys(c.other_keys ? 2 : 1), sessions);

    SessionPtr session;
    const Resumption full = connect_once(first.get(), door, session);
    ASSERT_TRUE(full.handshake && !full.resumed);
    ASSERT_TRUE(session && SSL_SESSION_has_ticket(session.get()) == 1);
    if (sessions) {
        EXPECT_EQ(sessions->size(), 1u);
    }

    const Resumption again = connect_once(second.get(), door, session);
    EXPECT_EQ(again.handshake, c.handshake);
    EXPECT_EQ(again.resumed, c.resumed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptSessionResumption,
    ::testing::Values(
        KeptCase{"ticket_opened", false, false, false, true, true},
        KeptCase{"kept_session", false, true, false, true, true},
        // Only the kept session can resume: the ticket does not open under other keys.
        KeptCase{"kept_session_without_its_key", true, true, false, true, true},
        KeptCase{"neither", true, false, false, true, false},
        // Revoked since: neither the kept session nor the ticket resumes, and the full handshake
        // refuses the door.
        KeptCase{"kept_session_revoked", false, true, true, false, false},
        KeptCase{"ticket_revoked", false, false, true, false, false}),
    [](const auto& test) { return std::string(test.param.name); });

TicketId ticket_id(unsigned char first) {
    TicketId id{};
    id.fill(first);
    return id;
}

TEST(TicketSessionStore, KeepsAtMostItsCapacityAndFindsNothingPastItsLifetime) {
    auto now = TicketSessions::Clock::time_point{};
    TicketSessions store(2, std::chrono::minutes(10), [&] { return now; });
    SessionPtr session(SSL_SESSION_new());
    ASSERT_TRUE(session);

    store.keep(ticket_id(1), session.get());
    store.keep(ticket_id(2), session.get());
    store.keep(ticket_id(2), session.get());  // the same ticket twice is kept once
    EXPECT_EQ(store.size(), 2u);
    store.keep(ticket_id(3), session.get());
    EXPECT_EQ(store.size(), 2u);
    EXPECT_FALSE(store.find(ticket_id(1))) << "the oldest goes first";
    const SessionPtr found = store.find(ticket_id(3));
    EXPECT_EQ(found.get(), session.get());
    EXPECT_FALSE(store.find(ticket_id(4)));

    now += std::chrono::minutes(10);
    EXPECT_TRUE(store.find(ticket_id(2)));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(store.find(ticket_id(2)));
    EXPECT_FALSE(store.find(ticket_id(3)));
    EXPECT_EQ(store.size(), 2u) << "found past its lifetime, but kept until the next keep";
    store.keep(ticket_id(5), session.get());
    EXPECT_EQ(store.size(), 1u) << "the sessions past their lifetime are let go";
    EXPECT_TRUE(store.find(ticket_id(5)));
}

}  // namespace
}  // namespace ostiar::net
