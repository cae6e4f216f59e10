// The server's certificate chain from cert.pem, and the bound that TLS clients put on it.
#pragma once

#include <cstddef>
#include <filesystem>

#include <openssl/ssl.h>

namespace ostiar::net {

// The most that a TLS client built on OpenSSL accepts as the server's Certificate message unless
// told otherwise (SSL_MAX_CERT_LIST_DEFAULT, 100 KiB). A longer chain fails every handshake.
inline constexpr std::size_t max_certificate_message = SSL_MAX_CERT_LIST_DEFAULT;

// The length of the body of the TLS 1.2 Certificate message that carries `certificate` followed
// by `chain` (which may be null).
std::size_t certificate_message_size(X509* certificate, STACK_OF(X509) * chain);

// Loads the server certificate and the chain that follows it in the PEM file at `path` into
// `ctx`, as SSL_CTX_use_certificate_chain_file does, but reading the file as every file read at
// start is read (core::read_file_text). Throws FatalError naming the file when it cannot be read,
// holds no certificate or a block that does not parse, or makes a Certificate message longer than
// max_certificate_message.
void use_certificate_chain(SSL_CTX* ctx, const std::filesystem::path& path);

}  // namespace ostiar::net
