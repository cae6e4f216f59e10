// The TLS server context shared by every connection: the server's key and chain, client
// certificates required and verified against the installation's CA only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/openssl_handles.hpp"
#include "net/tls/session_ticket_keys.hpp"
#include "net/tls/ticket_sessions.hpp"

namespace ostiar::net {

using core::SslContextPtr;

inline constexpr const char* ca_file_name = "ca/ca.crt";
// Optional: the CA's revocation lists. Without it no client certificate is checked for revocation.
inline constexpr const char* crl_file_name = "ca/crl.pem";
inline constexpr const char* key_file_name = "key.pem";
inline constexpr const char* cert_file_name = "cert.pem";

// What the configuration adds to the files; the defaults change nothing.
struct TlsContextOptions {
    // Session resumption by ticket, sealed with these keys; none: every handshake is full.
    std::shared_ptr<SessionTicketKeys> ticket_keys;
    // With ticket_keys: the sessions of the tickets sealed, so that their resumptions need not
    // decode them; none: each resumption opens its ticket.
    std::shared_ptr<TicketSessions> ticket_sessions;
    // An OpenSSL group list; none: the library's defaults.
    std::optional<std::string> groups;
};

// The options of the [tls] table: with resume_sessions, the ticket keys of ticket.key under
// `directory` (read_session_ticket_keys, which throws FatalError), else none. Made once at start
// and given to every context built after, so that a reload keeps the keys.
TlsContextOptions read_tls_context_options(const core::TlsConfig& config,
                                           const std::filesystem::path& directory = ".");

// Builds the context from ca/ca.crt, key.pem and cert.pem (and ca/crl.pem when it exists) under
// `directory`. A CA file that cannot be read (or is not UTF-8) throws StartupError; every other
// failure throws FatalError carrying OpenSSL's error queue: among them a key that is encrypted
// (nothing ever prompts for a pass phrase), a key that does not belong to the certificate, and a
// revocation list that is broken or not the CA's. Files that work but will not for long (a server
// certificate outside its validity period, an expired revocation list) add one line each to
// `warnings` when it is given. A group list that the library rejects throws StartupError.
SslContextPtr build_tls_context(const std::filesystem::path& directory = ".",
                                std::vector<std::string>* warnings = nullptr,
                                const TlsContextOptions& options = {});

}  // namespace ostiar::net
