// The TLS server context shared by every connection: the server's key and chain, client
// certificates required and verified against the installation's CA only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/openssl_handles.hpp"

namespace ostiar::net {

using core::SslContextPtr;

inline constexpr const char* ca_file_name = "ca/ca.crt";
// Optional: the CA's revocation lists. Without it no client certificate is checked for revocation.
inline constexpr const char* crl_file_name = "ca/crl.pem";
inline constexpr const char* key_file_name = "key.pem";
inline constexpr const char* cert_file_name = "cert.pem";

// Builds the context from ca/ca.crt, key.pem and cert.pem (and ca/crl.pem when it exists) under
// `directory`. A CA file that cannot be read (or is not UTF-8) throws StartupError; every other
// failure throws FatalError carrying OpenSSL's error queue: among them a key that is encrypted
// (nothing ever prompts for a pass phrase), a key that does not belong to the certificate, and a
// revocation list that is broken or not the CA's. Files that work but will not for long (a server
// certificate outside its validity period, an expired revocation list) add one line each to
// `warnings` when it is given.
SslContextPtr build_tls_context(const std::filesystem::path& directory = ".",
                                std::vector<std::string>* warnings = nullptr);

}  // namespace ostiar::net
