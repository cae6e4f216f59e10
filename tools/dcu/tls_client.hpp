// The client side of TLS: contexts with the client certificate and the ALPN offer, the check of
// the server certificate, and readable texts for TLS failures.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>

#include "options.hpp"

namespace ostiar::dcusim {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct TlsSettings {
    std::string ca_file;  // empty: the system's trusted CAs
    bool insecure = false;
    Protocol protocol = Protocol::http1;
};

// A context that offers only the protocol asked for (h2 or http/1.1) and presents cert_file and
// key_file (both may be empty: no client certificate). Throws std::runtime_error naming the file
// that could not be used.
std::unique_ptr<boost::asio::ssl::context> make_client_context(const TlsSettings& settings,
                                                               const std::string& cert_file,
                                                               const std::string& key_file);

// What a DCU certificate says about its holder: the common name id@IPv4, split at the '@'
// (id and address are empty when the common name has another form).
struct CertIdentity {
    std::string common_name;
    std::string id;
    std::string address;
};

// Throws std::runtime_error when the file holds no PEM certificate.
CertIdentity read_cert_identity(const std::string& cert_file);

// The name or IP address that the server certificate must carry.
struct ServerCheck {
    std::string name;
    bool is_address = false;
    bool verify = true;
};

ServerCheck make_server_check(const std::string& expected_name, bool insecure);

// Per connection: server name indication for host names, and the name or address check.
void prepare_tls_stream(TlsStream& stream, const ServerCheck& check);

// A TLS failure as text, with the certificate verification result when that was the cause.
std::string tls_error_text(const boost::system::error_code& error, TlsStream& stream);

// Whether an error comes from the TLS layer (alerts, verification) rather than the socket.
bool is_tls_error(const boost::system::error_code& error);

struct TlsInfo {
    std::string version;
    std::string cipher;
    std::string alpn;      // empty when the server selected none
    bool resumed = false;  // the handshake resumed the session it offered
};

// A TLS session kept between connections, offered by the next handshake to resume it.
using SessionPtr = std::shared_ptr<SSL_SESSION>;

// The session kept in a PEM file; null when the file is missing or holds none.
SessionPtr read_session(const std::string& path);
// Keeps `session` in a PEM file; false when it cannot be written.
bool write_session(const std::string& path, SSL_SESSION* session);

TlsInfo tls_info(TlsStream& stream);

}  // namespace ostiar::dcusim
