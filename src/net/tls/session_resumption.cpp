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

// A context's share of the ticket keys and of the sessions kept for its tickets (none: every
// resumption opens its ticket).
struct SharedKeys {
    std::shared_ptr<SessionTicketKeys> keys;
    std::shared_ptr<TicketSessions> sessions;
};

// Where a context keeps its share.
int keys_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<SharedKeys*>(keys);
        });
    return index;
}

// Where a connection keeps the kept session it resumes, from its ClientHello until OpenSSL asks
// for it.
int found_session_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* session, CRYPTO_EX_DATA*, int, long, void*) {
            SSL_SESSION_free(static_cast<SSL_SESSION*>(session));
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

SharedKeys* share_of(SSL* connection) {
    return static_cast<SharedKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), keys_index()));
}

SessionTicketKeys* keys_of(SSL* connection) {
    SharedKeys* share = share_of(connection);
    return share != nullptr ? share->keys.get() : nullptr;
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
        const int iv_length = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
        if (RAND_bytes(iv, iv_length) != 1 ||
            EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1 ||
            !init_mac(mac, key)) {
            return -1;
        }
        // The ticket begins with the name and the IV: the session is kept under them.
        SharedKeys* share = share_of(connection);
        if (share->sessions != nullptr && key.name.size() + iv_length == TicketId{}.size()) {
            TicketId id{};
            std::memcpy(id.data(), name, key.name.size());
            std::memcpy(id.data() + key.name.size(), iv, static_cast<std::size_t>(iv_length));
            share->sessions->keep(id, SSL_get0_session(connection));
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

// The chain a session's ticket carries above its certificate, when the certificate passes the
// context's verification now as a full handshake's would (its signatures, checked then under the
// same anchor, are not checked again). None otherwise.
std::optional<core::X509StackPtr> verified_chain_of(SSL* connection, SSL_SESSION* session) {
    X509* certificate = SSL_SESSION_get0_peer(session);
    void* data = nullptr;
    std::size_t size = 0;
    AnchorDigest anchor{};
    if (certificate == nullptr || SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1 ||
        size < anchor.size()) {
        return std::nullopt;
    }
    std::memcpy(anchor.data(), data, anchor.size());
    std::optional<core::X509StackPtr> chain = decode_certificate_chain(
        {static_cast<const char*>(data) + anchor.size(), size - anchor.size()});
    if (!chain || verify_resumed_client_certificate(SSL_get_SSL_CTX(connection), certificate,
                                                    chain->get(), anchor)
                          .result != X509_V_OK) {
        return std::nullopt;
    }
    return chain;
}

// The resumed connection keeps the chain for client_certificate_chain.
bool keep_resumed_chain(SSL* connection, core::X509StackPtr chain) {
    const int index = resumed_chain_index();
    core::free_certificate_stack(static_cast<STACK_OF(X509)*>(SSL_get_ex_data(connection, index)));
    if (SSL_set_ex_data(connection, index, chain.get()) != 1) {
        SSL_set_ex_data(connection, index, nullptr);
        return false;
    }
    chain.release();  // the connection owns it now
    return true;
}

// Before the server looks at the ticket: a ticket whose session is kept, and whose certificate
// passes now, resumes that session. OpenSSL finds it only through the session cache, by the
// session id the client sent beside the ticket: the ticket is set aside for this connection, and
// the session, under that id, waits for find_kept_session. Anything else opens the ticket.
int resume_kept_session(SSL* connection, int* /*alert*/, void* /*argument*/) {
    SharedKeys* share = share_of(connection);
    const unsigned char* ticket = nullptr;
    std::size_t ticket_size = 0;
    const unsigned char* session_id = nullptr;
    const std::size_t session_id_size = SSL_client_hello_get0_session_id(connection, &session_id);
    if (share == nullptr || share->sessions == nullptr || session_id_size == 0 ||
        SSL_client_hello_get0_ext(connection, TLSEXT_TYPE_session_ticket, &ticket, &ticket_size) !=
            1 ||
        ticket_size < TicketId{}.size()) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    TicketId id{};
    std::memcpy(id.data(), ticket, id.size());
    SessionPtr kept = share->sessions->find(id);
    if (!kept) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    std::optional<core::X509StackPtr> chain = verified_chain_of(connection, kept.get());
    if (!chain) {
        return SSL_CLIENT_HELLO_SUCCESS;  // its ticket decides, and fails the same way
    }
    // A copy of its own: the session id it resumes under is this client's.
    SessionPtr resumed(SSL_SESSION_dup(kept.get()));
    if (!resumed ||
        SSL_SESSION_set1_id(resumed.get(), session_id,
                            static_cast<unsigned int>(session_id_size)) != 1 ||
        !keep_resumed_chain(connection, std::move(*chain))) {
        ERR_clear_error();
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    SSL_SESSION_free(static_cast<SSL_SESSION*>(SSL_get_ex_data(connection, found_session_index())));
    if (SSL_set_ex_data(connection, found_session_index(), resumed.get()) != 1) {
        SSL_set_ex_data(connection, found_session_index(), nullptr);
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    resumed.release();  // the connection holds it until OpenSSL asks
    SSL_set_options(connection, SSL_OP_NO_TICKET);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// OpenSSL asks the session cache for the session id the client sent: the session that
// resume_kept_session set out for this connection, if any.
SSL_SESSION* find_kept_session(SSL* connection, const unsigned char* /*id*/, int /*id_size*/,
                               int* copy) {
    *copy = 0;  // OpenSSL takes the connection's reference
    auto* session = static_cast<SSL_SESSION*>(SSL_get_ex_data(connection, found_session_index()));
    SSL_set_ex_data(connection, found_session_index(), nullptr);
    return session;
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
    std::optional<core::X509StackPtr> chain = verified_chain_of(connection, session);
    if (!chain || !keep_resumed_chain(connection, std::move(*chain))) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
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

void enable_session_resumption(SSL_CTX* context, std::shared_ptr<SessionTicketKeys> keys,
                               std::shared_ptr<TicketSessions> sessions) {
    assert(context != nullptr && keys != nullptr);
    const bool keeps_sessions = sessions != nullptr;
    auto* share = new SharedKeys{std::move(keys), std::move(sessions)};
    if (SSL_CTX_set_ex_data(context, keys_index(), share) != 1) {
        delete share;
        return;  // no keys: no ticket is sealed or opened, every handshake is full
    }
    SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
    // Tickets only: OpenSSL keeps no cache of sessions.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1);
    // A ticket outlives the key that sealed it by no more than the period its key still opens.
    SSL_CTX_set_timeout(context,
                        static_cast<long>(std::chrono::seconds(ticket_key_period).count()));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, seal_or_open_ticket);
    SSL_CTX_set_session_ticket_cb(context, add_chain_to_ticket, check_opened_ticket, nullptr);
    if (keeps_sessions) {
        // Asked only for what resume_kept_session set out; nothing is stored or looked up by
        // OpenSSL itself.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL |
                                                    SSL_SESS_CACHE_NO_AUTO_CLEAR);
        SSL_CTX_sess_set_get_cb(context, find_kept_session);
        SSL_CTX_set_client_hello_cb(context, resume_kept_session, nullptr);
    }
}

STACK_OF(X509) * client_certificate_chain(SSL* connection) {
    if (SSL_session_reused(connection) == 1) {
        return static_cast<STACK_OF(X509)*>(SSL_get_ex_data(connection, resumed_chain_index()));
    }
    return SSL_get_peer_cert_chain(connection);
}

}  // namespace ostiar::net
