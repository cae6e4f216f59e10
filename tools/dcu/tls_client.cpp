/*
 * Sets up OpenSSL for the client side of a connection and reads back what was negotiated. The
 * context from make_client_context carries what its connections have in common: the CA, the client
 * certificate with its key, and the ALPN offer. prepare_tls_stream then adds the expected server
 * to one stream, which has to happen before the handshake; tls_info is for after it. Sessions pass
 * through a PEM file, so that a later run can resume one.
 */
#include "tls_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace ostiar::dcusim {

namespace asio = boost::asio;

namespace {

// Takes the errors off the thread's queue, oldest first, and joins them with "; ". Reading empties
// the queue, so they cannot be mistaken for errors of a later call.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

}  // namespace

std::unique_ptr<asio::ssl::context> make_client_context(const TlsSettings& settings,
                                                        const std::string& cert_file,
                                                        const std::string& key_file) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression);
    boost::system::error_code error;
    // Without verification no CA is loaded at all, so an unreadable ca_file does not stop an
    // insecure run.
    if (settings.insecure) {
        context->set_verify_mode(asio::ssl::verify_none);
    } else {
        context->set_verify_mode(asio::ssl::verify_peer);
        if (settings.ca_file.empty()) {
            context->set_default_verify_paths(error);
        } else {
            context->load_verify_file(settings.ca_file, error);
        }
        if (error) {
            throw std::runtime_error(fmt::format(
                "cannot load the CA certificate {}: {}",
                settings.ca_file.empty() ? "(system store)" : settings.ca_file, error.message()));
        }
    }
    if (!cert_file.empty()) {
        // The chain form takes the client's own certificate first and then any intermediates in
        // the file, which are sent along so the server can build the path to its CA.
        context->use_certificate_chain_file(cert_file, error);
        if (error) {
            throw std::runtime_error(fmt::format("cannot load the client certificate {}: {}",
                                                 cert_file, error.message()));
        }
        context->use_private_key_file(key_file, asio::ssl::context::pem, error);
        if (error) {
            throw std::runtime_error(
                fmt::format("cannot load the private key {}: {}", key_file, error.message()));
        }
        if (SSL_CTX_check_private_key(native) != 1) {
            ERR_clear_error();
            throw std::runtime_error(fmt::format("the key {} does not belong to the certificate {}",
                                                 key_file, cert_file));
        }
    }
    // The ALPN wire format puts the length of each name before it in one byte, 2 for h2 and 8 for
    // http/1.1, with no terminating zero.
    static constexpr unsigned char alpn_h2[] = {2, 'h', '2'};
    static constexpr unsigned char alpn_http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    int failed = settings.protocol == Protocol::http2
                     ? SSL_CTX_set_alpn_protos(native, alpn_h2, sizeof alpn_h2)
                     : SSL_CTX_set_alpn_protos(native, alpn_http11, sizeof alpn_http11);
    // Unlike most OpenSSL calls, SSL_CTX_set_alpn_protos returns 0 on success.
    if (failed != 0) {
        throw std::runtime_error("cannot set the ALPN offer: " + openssl_errors());
    }
    return context;
}

CertIdentity read_cert_identity(const std::string& cert_file) {
    std::FILE* file = std::fopen(cert_file.c_str(), "r");
    if (file == nullptr) {
        throw std::runtime_error(fmt::format("cannot open the certificate {}", cert_file));
    }
    // Reads only the first certificate in the file, which is also the one a chain file has to
    // begin with.
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) {
        ERR_clear_error();
        throw std::runtime_error(fmt::format("no PEM certificate in {}", cert_file));
    }
    CertIdentity identity;
    X509_NAME* subject = X509_get_subject_name(cert);
    // The -1 starts the search at the first entry. A subject without a common name is no error:
    // the fields just stay empty.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        // On success this allocates a buffer that has to go back through OPENSSL_free; a negative
        // length means failure, with nothing to free.
        int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            identity.common_name.assign(reinterpret_cast<char*>(utf8),
                                        static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
        }
    }
    // subject and value belong to cert, so it can be freed only now that the name is copied.
    X509_free(cert);
    // SSL_get_error looks at the thread's error queue, so an entry left here could make a later
    // TLS operation look failed.
    ERR_clear_error();
    std::size_t at = identity.common_name.find('@');
    // Exactly one '@' is needed: a@b gives id a and address b, while a@b@c leaves both empty.
    // common_name is kept in either case.
    if (at != std::string::npos && identity.common_name.find('@', at + 1) == std::string::npos) {
        identity.id = identity.common_name.substr(0, at);
        identity.address = identity.common_name.substr(at + 1);
    }
    return identity;
}

ServerCheck make_server_check(const std::string& expected_name, bool insecure) {
    ServerCheck check;
    check.name = expected_name;
    check.verify = !insecure;
    boost::system::error_code error;
    // Only the success of the parse counts; it tells an address from a host name.
    asio::ip::make_address(expected_name, error);
    check.is_address = !error;
    return check;
}

void prepare_tls_stream(TlsStream& stream, const ServerCheck& check) {
    SSL* ssl = stream.native_handle();
    // Server name indication is defined for host names, not addresses. It is set before the verify
    // test because a server may choose its certificate by it even when nobody checks the result.
    if (!check.is_address) {
        SSL_set_tlsext_host_name(ssl, check.name.c_str());
    }
    if (!check.verify) {
        return;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Certificates list addresses and names in different kinds of entries, so each needs its own
    // call.
    if (check.is_address) {
        X509_VERIFY_PARAM_set1_ip_asc(param, check.name.c_str());
    } else {
        // A wildcard counts only as a whole label: f*.bar does not match foo.bar.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, check.name.c_str(), check.name.size());
    }
}

std::string tls_error_text(const boost::system::error_code& error, TlsStream& stream) {
    std::string text = error.message();
    long verify = SSL_get_verify_result(stream.native_handle());
    // The result is also X509_V_OK when the server presented no certificate, so such a failure
    // keeps just the plain message.
    if (verify != X509_V_OK) {
        text += fmt::format(" (server certificate: {})", X509_verify_cert_error_string(verify));
    }
    return text;
}

bool is_tls_error(const boost::system::error_code& error) {
    // A peer that closes the socket without the TLS closing alert gives stream_truncated, which is
    // treated as a lost connection here.
    return error.category() == asio::error::get_ssl_category() &&
           error != asio::ssl::error::stream_truncated;
}

TlsInfo tls_info(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    TlsInfo info;
    info.version = SSL_get_version(ssl);
    const char* cipher = SSL_get_cipher_name(ssl);
    info.cipher = cipher != nullptr ? cipher : "";
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
    // The selected name is not zero-terminated and still belongs to OpenSSL, so it is copied by
    // its length.
    if (alpn != nullptr) {
        info.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    }
    info.resumed = SSL_session_reused(ssl) == 1;
    return info;
}

SessionPtr read_session(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    SSL_SESSION* session = PEM_read_SSL_SESSION(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ERR_clear_error();
    return session != nullptr ? SessionPtr(session, SSL_SESSION_free) : nullptr;
}

bool write_session(const std::string& path, SSL_SESSION* session) {
    // Its master secret resumes as the DCU without the DCU's key: for the owner only, also when
    // the file was there before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Once fdopen succeeds, file owns fd and fclose closes both. Only when file is null must fd be
    // closed by itself.
    std::FILE* file = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    const bool written = PEM_write_SSL_SESSION(file, session) == 1;
    // fclose stands first so that it runs even after a failed write. It also flushes the buffer,
    // so a full disk may show up only here.
    return std::fclose(file) == 0 && written;
}

}  // namespace ostiar::dcusim
