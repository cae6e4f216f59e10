#include "net/tls_context.hpp"

#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/startup_error.hpp"
#include "core/utf8.hpp"
#include "net/handshake_failure.hpp"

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

[[noreturn]] void fatal(std::string_view what) {
    throw core::FatalError(fmt::format("{}: {}", what, core::take_openssl_errors()));
}

std::string read_ca_text(const std::filesystem::path& path) {
    std::string text;
    try {
        text = core::read_file_text(path);
    } catch (const std::system_error& error) {
        throw core::StartupError(
            fmt::format("{}: {}", path.string(), core::describe_os_error(error.code().value())));
    }
    if (!core::is_valid_utf8(text)) {
        throw core::StartupError(fmt::format(
            "{}: stream did not contain valid UTF-8 (kind InvalidData)", path.string()));
    }
    return text;
}

core::X509StorePtr build_client_ca_store(const std::filesystem::path& ca_path) {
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
    return store;
}

void install_dh_group(SSL_CTX* context) {
    core::BioPtr bio(BIO_new_mem_buf(ffdhe2048_pem.data(), static_cast<int>(ffdhe2048_pem.size())));
    core::EvpPkeyPtr parameters(bio ? PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr);
    if (!parameters || SSL_CTX_set0_tmp_dh_pkey(context, parameters.get()) != 1) {
        fatal("could not set the DH parameters");
    }
    parameters.release();  // the context owns them now
}

}  // namespace

SslContextPtr build_tls_context(const std::filesystem::path& directory) {
    ERR_clear_error();
    auto store = build_client_ca_store(directory / ca_file_name);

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
    // No session resumption: every connection verifies its client certificate afresh, the
    // server keeps no cache of sessions (each would hold a peer certificate), and a full
    // handshake does not pay for issuing a ticket (about a quarter of its CPU with OpenSSL 3).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

    install_dh_group(ctx);
    if (SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) {
        fatal("the cipher list was rejected");
    }

    // Key before chain, as the files are documented; a mismatch is not checked here.
    const auto key_path = directory / key_file_name;
    if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        fatal(fmt::format("could not load the private key from {}", key_path.string()));
    }
    const auto cert_path = directory / cert_file_name;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1) {
        fatal(fmt::format("could not load the certificate chain from {}", cert_path.string()));
    }

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       keep_rejected_certificate);
    if (SSL_CTX_set0_verify_cert_store(ctx, store.get()) != 1) {
        fatal("could not install the client certificate store");
    }
    store.release();  // the context owns it now
    return context;
}

}  // namespace ostiar::net
