// A TLS context replaced while the server runs: new handshakes use it, open connections keep
// theirs unless the new context revokes their client certificate or no longer trusts its CA.
#include <poll.h>

#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/loopback_worker.hpp"
#include "net/running_server.hpp"
#include "net/test_pki.hpp"
#include "net/tls/peer_recheck.hpp"

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;
using testing::Identity;
using testing::RunningServer;
using testing::TlsClient;
using testing::TlsFiles;

// One worker: once one of its connections has been closed for the new context, it has checked
// all of them.
ServerSettings one_worker() {
    ServerSettings settings;
    settings.workers = 1;
    settings.connection.first_byte_timeout = 10s;
    return settings;
}

ApplicationFactory answering() {
    return [] { return [](const HttpRequest&) { return HttpResponse{200, "ok", std::nullopt}; }; };
}

// `chain`: the intermediate CA the client sends above its certificate, if any.
std::unique_ptr<TlsClient> start_tls(int socket, const Identity& client, std::string_view alpn,
                                     const Identity* chain = nullptr) {
    const auto context = testing::client_context(client, chain);
    core::SslPtr ssl(SSL_new(context.get()));  // holds a reference to the context
    std::string wire(1, static_cast<char>(alpn.size()));
    wire.append(alpn);
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    SSL_set_fd(ssl.get(), socket);
    auto tls = std::make_unique<TlsClient>(socket, std::move(ssl));
    return tls->handshake() ? std::move(tls) : nullptr;
}

// Null when the server refuses the handshake.
std::unique_ptr<TlsClient> connect(std::uint16_t port, const Identity& client,
                                   std::string_view alpn = "http/1.1",
                                   const Identity* chain = nullptr) {
    const int socket = testing::connect_to(port);
    return socket < 0 ? nullptr : start_tls(socket, client, alpn, chain);
}

// One request after another on a connection, over the protocol it negotiated.
class Requests {
  public:
    explicit Requests(TlsClient& client) : client_(client) {}

    // Whether the request was answered 200 within a few seconds.
    bool answered() {
        if (client_.protocol() == "h2") {
            return answered_h2();
        }
        if (!client_.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            return false;
        }
        return receive_until([](const std::string& bytes) {
            return bytes.find("HTTP/1.1 200") != std::string::npos &&
                   bytes.find("\r\n\r\nok") != std::string::npos;
        });
    }

    // Whether the server closes the connection within a few seconds, whatever it sent before.
    bool closed_by_server() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!client_.receive(100ms)) {
                return true;
            }
        }
        return false;
    }

  private:
    static std::string frame(char type, char flags, std::uint32_t stream, std::string payload) {
        const auto length = static_cast<std::uint32_t>(payload.size());
        std::string bytes{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                          static_cast<char>(length), type, flags};
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes += static_cast<char>(stream >> shift);
        }
        return bytes + payload;
    }

    bool answered_h2() {
        std::string out;
        if (stream_ == 1) {
            out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, "");
        }
        // GET https://127.0.0.1/ in HPACK (static table only), END_STREAM | END_HEADERS.
        out += frame(0x1, 0x5, stream_, std::string("\x82\x87\x84\x01\x09", 5) + "127.0.0.1");
        const std::uint32_t stream = stream_;
        stream_ += 2;
        if (!client_.send(out)) {
            return false;
        }
        // A HEADERS frame on the request's stream whose block holds :status 200 (0x88) first,
        // after any table size updates (0x20-0x3f, one byte for the sizes used here).
        return receive_until([stream](const std::string& bytes) {
            for (std::size_t at = 0; bytes.size() - at >= 9;) {
                const std::size_t length = (static_cast<unsigned char>(bytes[at]) << 16) |
                                           (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                                           static_cast<unsigned char>(bytes[at + 2]);
                const std::uint32_t id = (static_cast<std::uint32_t>(bytes[at + 5] & 0x7f) << 24) |
                                         (static_cast<unsigned char>(bytes[at + 6]) << 16) |
                                         (static_cast<unsigned char>(bytes[at + 7]) << 8) |
                                         static_cast<unsigned char>(bytes[at + 8]);
                if (bytes.size() - at - 9 < length) {
                    return false;  // the rest of the frame is still to come
                }
                if (bytes[at + 3] == 0x1 && id == stream) {
                    std::size_t field = at + 9;
                    while (field < at + 9 + length &&
                           (static_cast<unsigned char>(bytes[field]) & 0xe0) == 0x20) {
                        ++field;
                    }
                    return field < at + 9 + length &&
                           static_cast<unsigned char>(bytes[field]) == 0x88;
                }
                at += 9 + length;
            }
            return false;
        });
    }

    template <typename Done>
    bool receive_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done(received_) && std::chrono::steady_clock::now() < deadline) {
            auto bytes = client_.receive(100ms);
            if (!bytes) {
                return false;
            }
            received_ += *bytes;
        }
        const bool answered = done(received_);
        received_.clear();
        return answered;
    }

    TlsClient& client_;
    std::string received_;
    std::uint32_t stream_ = 1;
};

bool logged(testing::LogCapture& log, const std::string& pattern) {
    const std::regex regex(pattern);
    for (const testing::LogLine& line : log.take()) {
        if (line.level == spdlog::level::warn && std::regex_match(line.text, regex)) {
            return true;
        }
    }
    return false;
}

long serial_of(X509* certificate) {
    return certificate == nullptr ? -1 : ASN1_INTEGER_get(X509_get0_serialNumber(certificate));
}

// A site: its CA, the server's identity and two doors'.
struct Site {
    Identity ca = testing::make_ca("Site CA");
    Identity server = testing::issue(ca, "127.0.0.1", 2);
    Identity door1 = testing::issue(ca, "door-1", 11);
    Identity door2 = testing::issue(ca, "door-2", 12);
};

std::uint64_t closed_on_reload() {
    return read_traffic_totals().connections_closed_on_reload;
}

// The revoked door's connection and the other door's, each over one protocol.
struct RevocationCase {
    const char* name;
    const char* revoked_protocol;
    const char* kept_protocol;
};

void PrintTo(const RevocationCase& c, std::ostream* out) {
    *out << c.name;
}

class Revocation : public ::testing::TestWithParam<RevocationCase> {};

TEST_P(Revocation, ClosesTheRevokedDoorsOpenConnectionAndKeepsTheOther) {
    const Site site;
    const TlsFiles before(site.ca, site.server, testing::revocation_list(site.ca, {}));
    const TlsFiles after(site.ca, site.server, testing::revocation_list(site.ca, {11}));
    testing::LogCapture log;
    RunningServer running(one_worker(), answering(), before.context());

    auto revoked = connect(running.port(), site.door1, GetParam().revoked_protocol);
    auto kept = connect(running.port(), site.door2, GetParam().kept_protocol);
    ASSERT_TRUE(revoked && kept);
    ASSERT_EQ(revoked->protocol(), GetParam().revoked_protocol);
    ASSERT_EQ(kept->protocol(), GetParam().kept_protocol);
    Requests on_revoked(*revoked);
    Requests on_kept(*kept);
    ASSERT_TRUE(on_revoked.answered());
    ASSERT_TRUE(on_kept.answered());
    const std::uint64_t closed_before = closed_on_reload();

    running.server().replace_tls_context(after.context());

    EXPECT_TRUE(on_revoked.closed_by_server()) << "the revoked door stays connected";
    EXPECT_TRUE(on_kept.answered()) << "the other door's connection was not kept";
    EXPECT_TRUE(on_kept.answered());
    EXPECT_EQ(closed_on_reload() - closed_before, 1u);
    EXPECT_TRUE(logged(log,
                       "Connection from 127\\.0\\.0\\.1:[0-9]+ closed: its certificate door-1 is "
                       "revoked by the reloaded revocation list"));
    EXPECT_EQ(connect(running.port(), site.door1), nullptr) << "its next handshake is accepted";
    auto again = connect(running.port(), site.door2);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Requests(*again).answered());
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, Revocation,
    ::testing::Values(RevocationCase{"http1_revoked_h2_kept", "http/1.1", "h2"},
                      RevocationCase{"h2_revoked_http1_kept", "h2", "http/1.1"}),
    [](const auto& test) { return std::string(test.param.name); });

// A site whose doors 1 and 2 hold certificates of an intermediate CA under the root, which they
// send above their own; door 3 still holds one of the root.
struct ChainedSite {
    Identity ca = testing::make_ca("Site CA");
    Identity server = testing::issue(ca, "127.0.0.1", 2);
    Identity intermediate = testing::make_intermediate(ca, "Doors CA", 40);
    Identity door1 = testing::issue(intermediate, "door-1", 11);
    Identity door2 = testing::issue(intermediate, "door-2", 12);
    Identity door3 = testing::issue(ca, "door-3", 13);

    // ca/crl.pem: the root's list when given, then the intermediate's certificate and list when
    // given.
    std::string lists(const std::optional<std::vector<long>>& root_revokes,
                      const std::optional<std::vector<long>>& intermediate_revokes) const {
        std::string text;
        if (root_revokes) {
            text += testing::revocation_list(ca, *root_revokes);
        }
        if (intermediate_revokes) {
            text += testing::certificate_pem(intermediate) +
                    testing::revocation_list(intermediate, *intermediate_revokes);
        }
        return text;
    }
};

// A reload that revokes one door below the intermediate, through its chain or its own list.
struct ChainRevocationCase {
    const char* name;
    std::optional<std::vector<long>> root_revokes;
    std::optional<std::vector<long>> intermediate_revokes;
    bool sibling_below_intermediate;  // else the kept door is door 3, of the root
    const char* reason;               // the log line's
};

void PrintTo(const ChainRevocationCase& c, std::ostream* out) {
    *out << c.name;
}

class ChainRevocation : public ::testing::TestWithParam<ChainRevocationCase> {};

TEST_P(ChainRevocation, ClosesTheRevokedDoorsOpenConnectionAndRefusesItsNextHandshake) {
    const ChainRevocationCase& c = GetParam();
    const ChainedSite site;
    const TlsFiles before(site.ca, site.server, site.lists(std::vector<long>{}, std::nullopt));
    const TlsFiles after(site.ca, site.server, site.lists(c.root_revokes, c.intermediate_revokes));
    const Identity& sibling = c.sibling_below_intermediate ? site.door2 : site.door3;
    const Identity* sibling_chain = c.sibling_below_intermediate ? &site.intermediate : nullptr;
    testing::LogCapture log;
    RunningServer running(one_worker(), answering(), before.context());

    auto revoked = connect(running.port(), site.door1, "h2", &site.intermediate);
    auto kept = connect(running.port(), sibling, "http/1.1", sibling_chain);
    ASSERT_TRUE(revoked && kept) << "a door was refused before the reload";
    Requests on_revoked(*revoked);
    Requests on_kept(*kept);
    ASSERT_TRUE(on_revoked.answered());
    ASSERT_TRUE(on_kept.answered());

    running.server().replace_tls_context(after.context());

    EXPECT_TRUE(on_revoked.closed_by_server()) << "the revoked door stays connected";
    EXPECT_TRUE(on_kept.answered()) << "the other door's connection was not kept";
    EXPECT_TRUE(logged(log, std::string("Connection from 127\\.0\\.0\\.1:[0-9]+ closed: its "
                                        "certificate door-1 ") +
                                c.reason));
    EXPECT_EQ(connect(running.port(), site.door1, "http/1.1", &site.intermediate), nullptr)
        << "its next handshake is accepted";
    auto again = connect(running.port(), sibling, "http/1.1", sibling_chain);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Requests(*again).answered());
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainRevocation,
                         ::testing::Values(
                             ChainRevocationCase{
                                 "intermediate_revoked_by_the_roots_list", std::vector<long>{40},
                                 std::nullopt, false,
                                 "is issued by a CA that the reloaded revocation list revokes"},
                             ChainRevocationCase{"door_revoked_by_the_intermediates_list",
                                                 std::vector<long>{}, std::vector<long>{11}, true,
                                                 "is revoked by the reloaded revocation list"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A new CA in place of the old one: under another name, or under the same name with a new key.
struct NewCaCase {
    const char* name;
    const char* new_ca_name;
};

void PrintTo(const NewCaCase& c, std::ostream* out) {
    *out << c.name;
}

class NewCa : public ::testing::TestWithParam<NewCaCase> {};

TEST_P(NewCa, RefusesTheOldCasDoorsAndAdmitsTheNewCasOnTheNextHandshake) {
    const Site site;
    const Identity new_ca = testing::make_ca(GetParam().new_ca_name);
    const Identity new_server = testing::issue(new_ca, "127.0.0.1", 2);
    const Identity new_door = testing::issue(new_ca, "door-3", 13);
    const TlsFiles before(site.ca, site.server);
    const TlsFiles after(new_ca, new_server);
    testing::LogCapture log;
    RunningServer running(one_worker(), answering(), before.context());

    EXPECT_EQ(connect(running.port(), new_door), nullptr) << "trusted before the swap";
    auto old_door = connect(running.port(), site.door1, "h2");
    ASSERT_NE(old_door, nullptr);
    Requests on_old_door(*old_door);
    ASSERT_TRUE(on_old_door.answered());

    running.server().replace_tls_context(after.context());

    EXPECT_TRUE(on_old_door.closed_by_server()) << "a door of the removed CA stays connected";
    EXPECT_TRUE(logged(log,
                       "Connection from 127\\.0\\.0\\.1:[0-9]+ closed: its certificate door-1 is "
                       "not issued by the reloaded CA"));
    EXPECT_EQ(connect(running.port(), site.door1), nullptr);
    auto fresh = connect(running.port(), new_door);
    ASSERT_NE(fresh, nullptr) << "a door of the new CA is refused";
    EXPECT_TRUE(Requests(*fresh).answered());
}

INSTANTIATE_TEST_SUITE_P(Cas, NewCa,
                         ::testing::Values(NewCaCase{"renamed", "Site CA 2"},
                                           NewCaCase{"same_name_new_key", "Site CA"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ServerCertificate, ARenewedOneIsPresentedByTheNextHandshakeAndOpenConnectionsStay) {
    const Site site;
    const Identity renewed = testing::issue(site.ca, "127.0.0.1", 3);
    const TlsFiles before(site.ca, site.server);
    const TlsFiles after(site.ca, renewed);
    RunningServer running(one_worker(), answering(), before.context());
    auto open = connect(running.port(), site.door1);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(serial_of(open->server_certificate()), 2);
    const std::uint64_t closed_before = closed_on_reload();

    running.server().replace_tls_context(after.context());

    // The swap reaches the worker through two event loops: wait for it, boundedly.
    long presented = 2;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         presented == 2 && std::chrono::steady_clock::now() < deadline;) {
        auto next = connect(running.port(), site.door2);
        ASSERT_NE(next, nullptr);
        presented = serial_of(next->server_certificate());
        if (presented == 2) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(presented, 3) << "the next handshake still presents the old certificate";
    EXPECT_TRUE(Requests(*open).answered()) << "an open connection was not kept";
    EXPECT_EQ(closed_on_reload(), closed_before);
}

// Connections taken over before the swap. One that has not begun its handshake begins it with
// the new context; one whose handshake was under way finishes it with the old context (the client
// spoke to that one), which still trusts the door, and is then checked against the new one.
class HandshakeDuringSwap : public ::testing::Test {
  protected:
    HandshakeDuringSwap() : running_(one_worker(), answering(), before_.context()) {}

    // Replaces the context; returns once the worker has it (it has closed the witness, a
    // connection of a door the new list revokes).
    void swap() {
        auto witness = connect(running_.port(), witness_door_);
        ASSERT_NE(witness, nullptr);
        Requests on_witness(*witness);
        ASSERT_TRUE(on_witness.answered());
        running_.server().replace_tls_context(after_.context());
        ASSERT_TRUE(on_witness.closed_by_server());
    }

    const Site site_;
    const Identity witness_door_ = testing::issue(site_.ca, "door-9", 19);
    const TlsFiles before_{site_.ca, site_.server, testing::revocation_list(site_.ca, {})};
    const TlsFiles after_{site_.ca, site_.server, testing::revocation_list(site_.ca, {11, 19})};
    RunningServer running_;
};

TEST_F(HandshakeDuringSwap, OneNotBegunYetIsMadeWithTheNewContext) {
    const int pending = testing::connect_to(running_.port());
    ASSERT_GE(pending, 0);
    // The witness is handed over after the pending one: the pending one is taken over first.
    ASSERT_NO_FATAL_FAILURE(swap());

    EXPECT_EQ(start_tls(pending, site_.door1, "http/1.1"), nullptr)
        << "a handshake begun after the swap used the old context";
}

TEST_F(HandshakeDuringSwap, ARevokedDoorWhoseHandshakeWasUnderWayIsClosedRightAfterIt) {
    const int pending = testing::connect_to(running_.port());
    ASSERT_GE(pending, 0);
    const auto client_tls = testing::client_context(site_.door1);
    core::SslPtr ssl(SSL_new(client_tls.get()));
    // The ClientHello goes out on the socket, but the client reads from an empty buffer at first:
    // it stops there, whatever the server answers. That answer shows the server's handshake began.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new_socket(pending, BIO_NOCLOSE));
    ASSERT_EQ(SSL_get_error(ssl.get(), SSL_connect(ssl.get())), SSL_ERROR_WANT_READ);
    pollfd answer{pending, POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 5000), 1) << "the server did not answer the ClientHello";

    ASSERT_NO_FATAL_FAILURE(swap());

    SSL_set0_rbio(ssl.get(), BIO_new_socket(pending, BIO_NOCLOSE));
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << "the handshake did not finish with its own context";
    TlsClient late(pending, std::move(ssl));
    EXPECT_FALSE(Requests(late).answered()) << "a door revoked by the new context was served";
}

// The check uses the context's own verification: its revocation lists, the tolerance of stale
// ones, and what closes a connection.
struct VerifyCase {
    const char* name;
    bool with_list;
    int list_expired_days_ago;  // 0: current
    bool door_revoked;
    long door_valid_seconds;  // from now; negative: expired since
    long expected_result;
    RecheckVerdict expected_verdict;
};

void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << c.name;
}

class ClientCertificateCheck : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(ClientCertificateCheck, VerifiesAsTheHandshakeWould) {
    const VerifyCase& c = GetParam();
    const Site site;
    const Identity door = testing::issue(site.ca, "door-5", 15, c.door_valid_seconds);
    std::optional<std::string> list;
    if (c.with_list) {
        list = testing::revocation_list(
            site.ca, c.door_revoked ? std::vector<long>{15} : std::vector<long>{99},
            c.list_expired_days_ago);
    }
    const TlsFiles files(site.ca, site.server, list);
    const auto context = files.context();

    const ClientVerification verification =
        verify_client_certificate(context.get(), door.certificate.get(), nullptr);
    EXPECT_EQ(verification.result, c.expected_result)
        << X509_verify_cert_error_string(verification.result);
    EXPECT_EQ(recheck_verdict(verification), c.expected_verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCertificateCheck,
    ::testing::Values(
        VerifyCase{"no_list", false, 0, false, 3600, X509_V_OK, RecheckVerdict::kept},
        VerifyCase{"listed", true, 0, true, 3600, X509_V_ERR_CERT_REVOKED, RecheckVerdict::revoked},
        VerifyCase{"not_listed", true, 0, false, 3600, X509_V_OK, RecheckVerdict::kept},
        // A stale list must not lock every door out, but its revocations still hold.
        VerifyCase{"stale_list_not_listed", true, 2, false, 3600, X509_V_OK, RecheckVerdict::kept},
        VerifyCase{"stale_list_listed", true, 2, true, 3600, X509_V_ERR_CERT_REVOKED,
                   RecheckVerdict::revoked},
        // Expired since its handshake: not what a reload changes; the next handshake refuses it.
        VerifyCase{"expired_door", true, 0, false, -60, X509_V_ERR_CERT_HAS_EXPIRED,
                   RecheckVerdict::kept}),
    [](const auto& test) { return std::string(test.param.name); });

// Every link of a chain is checked against the list of its issuer, when the file has one; a list
// covers the certificates of its own issuer only, whatever their serial numbers.
struct ChainCheckCase {
    const char* name;
    std::optional<std::vector<long>> root_revokes;          // none: no list of the root
    std::optional<std::vector<long>> intermediate_revokes;  // none: no list of the intermediate
    long door1;                                             // below the intermediate
    long door2;                                             // below the intermediate
    long door3;                                             // of the root
};

void PrintTo(const ChainCheckCase& c, std::ostream* out) {
    *out << c.name;
}

class ChainCheck : public ::testing::TestWithParam<ChainCheckCase> {};

TEST_P(ChainCheck, VerifiesEveryLinkAgainstItsIssuersList) {
    const ChainCheckCase& c = GetParam();
    const ChainedSite site;
    const TlsFiles files(site.ca, site.server, site.lists(c.root_revokes, c.intermediate_revokes));
    const auto context = files.context();
    core::X509StackPtr chain(sk_X509_new_null());
    ASSERT_TRUE(chain && sk_X509_push(chain.get(), X509_dup(site.intermediate.certificate.get())));

    struct Door {
        const Identity& identity;
        STACK_OF(X509) * chain;
        long expected;
    };
    for (const Door& door :
         {Door{site.door1, chain.get(), c.door1}, Door{site.door2, chain.get(), c.door2},
          Door{site.door3, nullptr, c.door3}}) {
        const long result =
            verify_client_certificate(context.get(), door.identity.certificate.get(), door.chain)
                .result;
        EXPECT_EQ(result, door.expected) << serial_of(door.identity.certificate.get()) << ": "
                                         << X509_verify_cert_error_string(result);
    }
}

constexpr long ok = X509_V_OK;
constexpr long revoked = X509_V_ERR_CERT_REVOKED;

INSTANTIATE_TEST_SUITE_P(
    Chains, ChainCheck,
    ::testing::Values(
        ChainCheckCase{"nothing_revoked", std::vector<long>{}, std::nullopt, ok, ok, ok},
        ChainCheckCase{"intermediate_revoked", std::vector<long>{40}, std::nullopt, revoked,
                       revoked, ok},
        ChainCheckCase{"intermediate_revoked_beside_its_own_list", std::vector<long>{40},
                       std::vector<long>{}, revoked, revoked, ok},
        // The serials of the intermediate's doors are the intermediate's to give.
        ChainCheckCase{"roots_list_names_serials_below_the_intermediate", std::vector<long>{11, 12},
                       std::nullopt, ok, ok, ok},
        ChainCheckCase{"door_revoked_by_the_intermediates_list", std::vector<long>{},
                       std::vector<long>{11}, revoked, ok, ok},
        ChainCheckCase{"intermediates_list_alone", std::nullopt, std::vector<long>{12}, ok, revoked,
                       ok},
        ChainCheckCase{"intermediates_list_names_a_serial_of_the_root", std::vector<long>{},
                       std::vector<long>{13}, ok, ok, ok},
        // A trust anchor is not revoked by its own list: the root's serial names a door here.
        ChainCheckCase{"roots_list_names_the_roots_serial", std::vector<long>{1}, std::nullopt, ok,
                       ok, ok}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ClientCertificateCheck, ADoorOfAnotherCaNoLongerChains) {
    const Site site;
    const Identity other_ca = testing::make_ca("Other CA");
    const Identity stranger = testing::issue(other_ca, "door-1", 11);
    const TlsFiles files(site.ca, site.server);
    const auto context = files.context();
    const ClientVerification verification =
        verify_client_certificate(context.get(), stranger.certificate.get(), nullptr);
    EXPECT_EQ(recheck_verdict(verification), RecheckVerdict::unknown_ca)
        << X509_verify_cert_error_string(verification.result);
}

}  // namespace
}  // namespace ostiar::net
