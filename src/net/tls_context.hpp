// The TLS server context shared by every connection: the server's key and chain, client
// certificates required and verified against the installation's CA only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/openssl_handles.hpp"

namespace ostiar::net {

using core::SslContextPtr;

inline constexpr const char* ca_file_name = "ca/ca.crt";
inline constexpr const char* key_file_name = "key.pem";
inline constexpr const char* cert_file_name = "cert.pem";

// Builds the context from ca/ca.crt, key.pem and cert.pem under `directory`. A CA file that cannot
// be read (or is not UTF-8) throws StartupError; every other failure throws FatalError carrying
// OpenSSL's error queue.
SslContextPtr build_tls_context(const std::filesystem::path& directory = ".");

}  // namespace ostiar::net
