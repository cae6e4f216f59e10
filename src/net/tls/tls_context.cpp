#include "net/tls/tls_context.hpp"

#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/openssl_time.hpp"
#include "core/startup_error.hpp"
#include "core/utf8.hpp"
#include "net/tls/certificate_chain.hpp"
#include "net/tls/handshake_failure.hpp"
#include "net/tls/revocation_list.hpp"
#include "net/tls/session_resumption.hpp"

namespace ostiar::net {

namespace {

// RFC 7919 group ffdhe2048 (2048-bit prime, generator 2).
constexpr std::string_view ffdhe2048_pem =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

// Listed as the installed DCUs expect; names this OpenSSL does not know (the 3DES ones) are skipped
// by it.
constexpr const char* cipher_list =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

// The sessions kept for resumption by their tickets: one for each of this many DCUs (a session
// of a DCU that is connected shares its certificate with the connection); a DCU whose session was
// pushed out resumes from its ticket.
constexpr std::size_t kept_ticket_sessions = 65536;

// Both verdict hooks in one callback: stale revocation lists pass, and the certificate of a failed
// verification is kept for the list of failed handshakes.
int verify_with_stale_revocation_lists_and_keep_rejected(int preverified, X509_STORE_CTX* context) {
    return keep_rejected_certificate(verify_with_stale_revocation_lists(preverified, context),
                                     context);
}

[[noreturn]] void fatal(std::string_view what) {
    throw core::FatalError(fmt::format("{}: {}", what, core::take_openssl_errors()));
}

std::string read_ca_text(const std::filesystem::path& path) {
    std::string text;
    try {
        text = core::read_file_text(path);
    } catch (const core::FileTextError& error) {
        throw core::StartupError(fmt::format("{}: {}", path.string(), error.what()));
    }
    if (!core::is_valid_utf8(text)) {
        throw core::StartupError(fmt::format(
            "{}: stream did not contain valid UTF-8 (kind InvalidData)", path.string()));
    }
    return text;
}

struct ClientCaStore {
    core::X509StorePtr store;
    core::X509Ptr ca;
};

ClientCaStore build_client_ca_store(const std::filesystem::path& ca_path) {
    core::X509StorePtr store(X509_STORE_new());
    if (!store) {
        fatal("could not create the certificate store");
    }
    const std::string text = read_ca_text(ca_path);
    core::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // Only the first certificate is trusted; anything after it is ignored.
    core::X509Ptr ca(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!ca) {
        fatal(fmt::format("no PEM certificate in {}", ca_path.string()));
    }
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) {
        fatal(fmt::format("could not add the certificate of {} to the store", ca_path.string()));
    }
    return {std::move(store), std::move(ca)};
}

// Asked by OpenSSL for the pass phrase of an encrypted key. A service has no one to ask (and
// OpenSSL's own default would wait for a terminal): it refuses, and notes that it was asked.
int refuse_pass_phrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* asked) {
    if (asked != nullptr) {
        *static_cast<bool*>(asked) = true;
    }
    return 0;
}

void load_private_key(SSL_CTX* ctx, const std::filesystem::path& key_path) {
    std::string text;
    try {
        text = core::read_file_text(key_path);  // a regular file of bounded size, never waited on
    } catch (const core::FileTextError& error) {
        throw core::FatalError(fmt::format("could not load the private key from {}: {}",
                                           key_path.string(), error.what()));
    }
    bool asked = false;
    core::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    core::EvpPkeyPtr key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, &asked) : nullptr);
    if (key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1) {
        return;
    }
    if (asked) {
        ERR_clear_error();
        throw core::FatalError(fmt::format(
            "could not load the private key from {}: the key is encrypted with a pass phrase, "
            "which the service cannot ask for; store it without one (openssl pkey -in {} -out "
            "key-plain.pem, then replace {} with it)",
            key_path.string(), key_file_name, key_file_name));
    }
    fatal(fmt::format("could not load the private key from {}", key_path.string()));
}

// A server certificate outside its validity period still starts the service: refusing would turn
// a late renewal into an outage. DCUs may refuse it, so it is said once at start.
void note_server_certificate_validity(SSL_CTX* ctx, const std::filesystem::path& cert_path,
                                      std::vector<std::string>& warnings) {
    const X509* certificate = SSL_CTX_get0_certificate(ctx);
    if (certificate == nullptr) {
        return;
    }
    const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
    const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
    if (X509_cmp_current_time(not_after) < 0) {
        warnings.push_back(fmt::format("The server certificate {} expired on {}; renew it",
                                       cert_path.string(), core::utc_text(not_after)));
    } else if (X509_cmp_current_time(not_before) > 0) {
        warnings.push_back(fmt::format(
            "The server certificate {} is not valid before {} (valid until {}); check the clock",
            cert_path.string(), core::utc_text(not_before), core::utc_text(not_after)));
    }
}

void install_dh_group(SSL_CTX* context) {
    core::BioPtr bio(BIO_new_mem_buf(ffdhe2048_pem.data(), static_cast<int>(ffdhe2048_pem.size())));
    core::EvpPkeyPtr parameters(bio ? PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr);
    if (!parameters || SSL_CTX_set0_tmp_dh_pkey(context, parameters.get()) != 1) {
        fatal("could not set the DH parameters");
    }
    parameters.release();  // the context owns them now
}

// OpenSSL fills a certificate's extension cache at its first use in a verification, and workers
// verifying at once against a new context (their handshakes, or the check of open connections
// after a reload) would race to fill the CA's. Filled here, by the thread that builds the context,
// before any worker sees it.
void fill_certificate_caches(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            (void)X509_check_purpose(certificate, -1, 0);
        }
    }
}

}  // namespace

TlsContextOptions read_tls_context_options(const core::TlsConfig& config,
                                           const std::filesystem::path& directory) {
    TlsContextOptions options;
    options.groups = config.groups;
    if (config.resume_sessions) {
        options.ticket_keys = read_session_ticket_keys(directory, core::system_clock().utc);
        options.ticket_sessions =
            std::make_shared<TicketSessions>(kept_ticket_sessions, ticket_key_period);
    }
    return options;
}

SslContextPtr build_tls_context(const std::filesystem::path& directory,
                                std::vector<std::string>* warnings,
                                const TlsContextOptions& options) {
    ERR_clear_error();
    std::vector<std::string> notes;
    auto [store, ca] = build_client_ca_store(directory / ca_file_name);
    const bool checks_revocation =
        add_revocation_lists(store.get(), ca.get(), directory / crl_file_name, notes);

    SslContextPtr context(SSL_CTX_new(TLS_method()));
    if (!context) {
        fatal("could not create the TLS context");
    }
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3);
    long modes =
        SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY;
    if (OpenSSL_version_num() > 0x1000107fUL) {
        modes |= SSL_MODE_RELEASE_BUFFERS;  // idle connections give their buffers back
    }
    SSL_CTX_set_mode(ctx, modes);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_3);
    // Below TLS 1.2 the security level leaves no signature algorithm, and a client offering
    // TLS 1.1 at most would be refused with internal_error (80). As the lowest version it gets
    // protocol_version (70), which tells the DCU what is wrong.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        fatal("could not set the lowest TLS version");
    }
    // Without resumption every connection verifies its client certificate afresh, the server
    // keeps no cache of sessions (each would hold a peer certificate), and a full handshake does
    // not pay for issuing a ticket (about a quarter of its CPU with OpenSSL 3).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (options.ticket_keys) {
        enable_session_resumption(ctx, options.ticket_keys, options.ticket_sessions);
    }
    if (options.groups && SSL_CTX_set1_groups_list(ctx, options.groups->c_str()) != 1) {
        const std::string errors = core::take_openssl_errors();
        throw core::StartupError(fmt::format(
            "tls.groups \"{}\" is not a list of key-exchange groups this OpenSSL accepts (names "
            "such as X25519, P-256, P-384, ffdhe2048, separated by colons): {}",
            *options.groups, errors));
    }

    install_dh_group(ctx);
    if (SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) {
        fatal("the cipher list was rejected");
    }

    // Key before chain, as the files are documented.
    const auto key_path = directory / key_file_name;
    load_private_key(ctx, key_path);
    const auto cert_path = directory / cert_file_name;
    use_certificate_chain(ctx, cert_path);
    // Otherwise OpenSSL drops the key without a word and every handshake fails. Its own error
    // ("no private key assigned") would only mislead.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw core::FatalError(
            fmt::format("the private key in {} does not belong to the certificate in {}",
                        key_file_name, cert_file_name));
    }
    note_server_certificate_validity(ctx, cert_path, notes);

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       checks_revocation ? verify_with_stale_revocation_lists_and_keep_rejected
                                         : keep_rejected_certificate);
    fill_certificate_caches(store.get());
    if (SSL_CTX_set0_verify_cert_store(ctx, store.get()) != 1) {
        fatal("could not install the client certificate store");
    }
    store.release();  // the context owns it now
    if (warnings != nullptr) {
        warnings->insert(warnings->end(), notes.begin(), notes.end());
    }
    return context;
}

}  // namespace ostiar::net
