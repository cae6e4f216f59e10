/*
 * Finds the key exchange groups of a context by reading the ClientHello it produces.
 * key_exchange_groups joins a client SSL of that context to a throwaway server through two memory
 * BIOs, without any network. The server's hello callback collects the group ids and ends the
 * handshake, and the ids are then turned into names. The other two functions work on that list of
 * names alone.
 */
#include "net/tls/key_exchange_groups.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/tls1.h>

#include "core/openssl_handles.hpp"

namespace ostiar::net {

namespace {

// The supported_groups extension of the hello a probe server reads; the handshake stops there.
int take_supported_groups(SSL* server, int* alert, void* groups) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(server, TLSEXT_TYPE_supported_groups, &data, &size) == 1 &&
        size >= 2) {
        // The extension is a 2-byte length followed by 2-byte ids. The bytes 00 04 00 1D 00 17
        // have size 6 and length 4, so the loop reads at 2 and 4 and yields 29 and 23. Its two
        // bounds keep it inside both the data and the stated length.
        const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
        auto& ids = *static_cast<std::vector<int>*>(groups);
        for (std::size_t i = 2; i + 1 < size && i < 2 + length; i += 2) {
            ids.push_back((data[i] << 8) | data[i + 1]);
        }
    }
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

std::vector<std::string> key_exchange_groups(SSL_CTX* context) {
    std::vector<std::string> names;
    core::SslPtr client(SSL_new(context));
    core::SslContextPtr probe_context(SSL_CTX_new(TLS_server_method()));
    core::SslPtr server(probe_context ? SSL_new(probe_context.get()) : nullptr);
    BIO* to_server = BIO_new(BIO_s_mem());
    BIO* to_client = BIO_new(BIO_s_mem());
    if (!client || !server || to_server == nullptr || to_client == nullptr) {
        // Neither SSL has taken the BIOs yet, so they are freed by hand; BIO_free accepts null.
        BIO_free(to_server);
        BIO_free(to_client);
        ERR_clear_error();
        return names;
    }
    std::vector<int> ids;
    SSL_CTX_set_client_hello_cb(probe_context.get(), take_supported_groups, &ids);
    // Both BIOs go to both sides and each SSL frees what it was given, so without a second
    // reference they would be freed twice.
    BIO_up_ref(to_server);
    BIO_up_ref(to_client);
    SSL_set_bio(client.get(), to_client, to_server);  // each SSL owns one reference of each BIO
    SSL_set_bio(server.get(), to_server, to_client);
    // The client has to run first, as the server reads what it wrote. An empty memory BIO asks for
    // a retry instead of blocking, so the client's call returns.
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    (void)SSL_do_handshake(client.get());  // writes its hello, then waits for an answer
    (void)SSL_do_handshake(server.get());  // reads it; the callback stops it
    // Neither handshake is meant to complete, so the errors they queued say nothing of use.
    ERR_clear_error();
    for (const int id : ids) {
        // It takes a NID, or a TLS group id marked as one.
        if (const char* name = SSL_group_to_name(client.get(), id | TLSEXT_nid_unknown)) {
            names.emplace_back(name);
        } else {
            // An id that the library has no name for stays visible as a number: 29 would read
            // 0x001d.
            names.push_back(fmt::format("0x{:04x}", id));
        }
    }
    return names;
}

std::string key_exchange_groups_line(const std::vector<std::string>& groups) {
    return fmt::format("TLS key exchange groups in order of preference: {}",
                       groups.empty() ? std::string("(could not be read)")
                                      : fmt::format("{}", fmt::join(groups, ", ")));
}

// Names are compared exactly, hence the several spellings of the same two groups. An empty list,
// which is also what a failed probe gives, returns false.
bool prefers_fast_group(const std::vector<std::string>& groups) {
    return !groups.empty() && (groups.front() == "x25519" || groups.front() == "X25519" ||
                               groups.front() == "secp256r1" || groups.front() == "P-256" ||
                               groups.front() == "prime256v1");
}

}  // namespace ostiar::net
