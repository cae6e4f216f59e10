#include "net/tls/session_resumption.hpp"

#include <cassert>
#include <chrono>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/tls/peer_recheck.hpp"

namespace ostiar::net {

namespace {

// Names the tickets' sessions; a session is resumed only under the name it was made under.
constexpr unsigned char session_context[] = "ostiar DCU";

using SharedKeys = std::shared_ptr<SessionTicketKeys>;

// Where a context keeps its share of the ticket keys.
int keys_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<SharedKeys*>(keys);
        });
    return index;
}

// Where a resumed connection keeps the chain its ticket carried.
int resumed_chain_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* chain, CRYPTO_EX_DATA*, int, long, void*) {
            core::free_certificate_stack(static_cast<STACK_OF(X509)*>(chain));
        });
    return index;
}

SessionTicketKeys* keys_of(SSL* connection) {
    auto* keys =
        static_cast<SharedKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), keys_index()));
    return keys != nullptr ? keys->get() : nullptr;
}

bool init_mac(EVP_MAC_CTX* mac, const TicketKey& key) {
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(mac, key.hmac.data(), key.hmac.size(), parameters) == 1;
}

// OpenSSL's ticket key callback: 1 sealed or opened, 2 opened with the previous period's key (a
// new ticket follows), 0 no live key of that name (a full handshake), -1 failure.
int seal_or_open_ticket(SSL* connection, unsigned char* name, unsigned char* iv,
                        EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
    SessionTicketKeys* keys = keys_of(connection);
    if (keys == nullptr) {
        return -1;
    }
    if (seal == 1) {
        const TicketKey key = keys->sealing_key();
        std::memcpy(name, key.name.data(), key.name.size());
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1 ||
            EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1 ||
            !init_mac(mac, key)) {
            return -1;
        }
        return 1;
    }
    const auto found = keys->opening_key({name, TicketKey{}.name.size()});
    if (!found) {
        return 0;
    }
    if (!init_mac(mac, found->key) ||
        EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, found->key.aes.data(), iv) != 1) {
        return -1;
    }
    return found->renew ? 2 : 1;
}

// The trust anchor a full handshake verified the client up to; none for a resumed session (whose
// renewed ticket then has the next resumption verify the whole chain).
AnchorDigest verified_anchor(SSL* connection) {
    STACK_OF(X509)* verified =
        SSL_session_reused(connection) == 1 ? nullptr : SSL_get0_verified_chain(connection);
    const int count = sk_X509_num(verified);
    return count > 0
               ? certificate_digest(sk_X509_value(verified, count - 1)).value_or(AnchorDigest{})
               : AnchorDigest{};
}

// Before a ticket is sealed: the anchor the client was verified up to and the chain above its
// certificate go in with the session.
int add_chain_to_ticket(SSL* connection, void* /*argument*/) {
    const AnchorDigest anchor = verified_anchor(connection);
    std::string data(reinterpret_cast<const char*>(anchor.data()), anchor.size());
    data += encode_certificate_chain(client_certificate_chain(connection));
    SSL_SESSION* session = SSL_get0_session(connection);
    return session != nullptr &&
           SSL_SESSION_set1_ticket_appdata(session, data.data(), data.size()) == 1;
}

// After a ticket is opened: the session resumes only when its certificate passes the context's
// verification now, as a full handshake's would (its signatures, checked then under the same
// anchor, are not checked again). Otherwise the client makes a full handshake, and
// that one decides (and counts, and logs) as for any client.
SSL_TICKET_RETURN check_opened_ticket(SSL* connection, SSL_SESSION* session,
                                      const unsigned char* /*name*/, size_t /*name_length*/,
                                      SSL_TICKET_STATUS status, void* /*argument*/) {
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;  // none, or none that opens: a full handshake
    }
    X509* certificate = SSL_SESSION_get0_peer(session);
    void* data = nullptr;
    std::size_t size = 0;
    AnchorDigest anchor{};
    if (certificate == nullptr || SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1 ||
        size < anchor.size()) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    std::memcpy(anchor.data(), data, anchor.size());
    std::optional<core::X509StackPtr> chain = decode_certificate_chain(
        {static_cast<const char*>(data) + anchor.size(), size - anchor.size()});
    if (!chain || verify_resumed_client_certificate(SSL_get_SSL_CTX(connection), certificate,
                                                    chain->get(), anchor)
                          .result != X509_V_OK) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    const int index = resumed_chain_index();
    core::free_certificate_stack(static_cast<STACK_OF(X509)*>(SSL_get_ex_data(connection, index)));
    if (SSL_set_ex_data(connection, index, chain->get()) != 1) {
        SSL_set_ex_data(connection, index, nullptr);
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    chain->release();  // the connection owns it now
    return status == SSL_TICKET_SUCCESS_RENEW ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

}  // namespace

std::string encode_certificate_chain(STACK_OF(X509) * chain) {
    std::string encoded;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(sk_X509_value(chain, i), &der);
        if (size > 0) {
            encoded.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
        }
        OPENSSL_free(der);
    }
    return encoded;
}

std::optional<core::X509StackPtr> decode_certificate_chain(std::string_view encoded) {
    core::X509StackPtr chain(sk_X509_new_null());
    if (!chain) {
        return std::nullopt;
    }
    const auto* next = reinterpret_cast<const unsigned char*>(encoded.data());
    const auto* end = next + encoded.size();
    while (next < end) {
        core::X509Ptr certificate(d2i_X509(nullptr, &next, end - next));
        if (!certificate || sk_X509_push(chain.get(), certificate.get()) == 0) {
            ERR_clear_error();
            return std::nullopt;
        }
        certificate.release();  // the stack owns it now
    }
    return chain;
}

void enable_session_resumption(SSL_CTX* context, std::shared_ptr<SessionTicketKeys> keys) {
    assert(context != nullptr && keys != nullptr);
    auto* share = new SharedKeys(std::move(keys));
    if (SSL_CTX_set_ex_data(context, keys_index(), share) != 1) {
        delete share;
        return;  // no keys: no ticket is sealed or opened, every handshake is full
    }
    SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
    // Tickets only: the server keeps no cache of sessions.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1);
    // A ticket outlives the key that sealed it by no more than the period its key still opens.
    SSL_CTX_set_timeout(context,
                        static_cast<long>(std::chrono::seconds(ticket_key_period).count()));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, seal_or_open_ticket);
    SSL_CTX_set_session_ticket_cb(context, add_chain_to_ticket, check_opened_ticket, nullptr);
}

STACK_OF(X509) * client_certificate_chain(SSL* connection) {
    if (SSL_session_reused(connection) == 1) {
        return static_cast<STACK_OF(X509)*>(SSL_get_ex_data(connection, resumed_chain_index()));
    }
    return SSL_get_peer_cert_chain(connection);
}

}  // namespace ostiar::net
