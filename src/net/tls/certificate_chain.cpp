/*
 * Loads a PEM file into an SSL_CTX, the first certificate as the server's own and the later ones
 * as its chain in file order, then measures the Certificate message they make. Failures go through
 * refuse, which throws. The context is changed along the way and not rolled back, so after an
 * exception it may hold part of the new chain.
 */
#include "net/tls/certificate_chain.hpp"

#include <cassert>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/openssl_handles.hpp"
#include "core/startup_error.hpp"

namespace ostiar::net {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, std::string_view cause) {
    throw core::FatalError(
        fmt::format("could not load the certificate chain from {}: {}", path.string(), cause));
}

// Each certificate travels with a 3-byte length before it.
std::size_t entry_size(X509* certificate) {
    // With a null output i2d_X509 writes nothing and only returns the DER length.
    const int der_size = i2d_X509(certificate, nullptr);
    assert(der_size > 0);
    return 3 + static_cast<std::size_t>(der_size);
}

}  // namespace

std::size_t certificate_message_size(X509* certificate, STACK_OF(X509) * chain) {
    // A 1000-byte certificate with one 800-byte CA gives 3 + 1003 + 803 = 1809.
    std::size_t size = 3 + entry_size(certificate);  // the list's own 3-byte length
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        size += entry_size(sk_X509_value(chain, i));
    }
    return size;
}

void use_certificate_chain(SSL_CTX* ctx, const std::filesystem::path& path) {
    std::string text;
    try {
        text = core::read_file_text(path);
    } catch (const core::FileTextError& error) {
        refuse(path, error.what());
    }
    core::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // Errors left on this thread by earlier calls would otherwise end up in the text of a refusal
    // below.
    ERR_clear_error();
    core::X509Ptr certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)
                                  : nullptr);
    if (!certificate || SSL_CTX_use_certificate(ctx, certificate.get()) != 1) {
        refuse(path, core::take_openssl_errors());
    }
    // Chain certificates belong to the context's current certificate, which
    // SSL_CTX_use_certificate has just set, so this has to come after it. It makes the loop start
    // from an empty chain.
    SSL_CTX_clear_chain_certs(ctx);
    while (core::X509Ptr next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) {
            refuse(path, core::take_openssl_errors());
        }
        next.release();  // the context owns it now
    }
    // The loop ends at the end of the PEM blocks; any other error is a broken block.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        refuse(path, core::take_openssl_errors());
    }
    // The expected end-of-file error is dropped here, so that a later OpenSSL call on this thread
    // is not blamed for it.
    ERR_clear_error();

    STACK_OF(X509)* chain = nullptr;
    // The stack still belongs to the context and must not be freed here; it is null when the file
    // held a single certificate.
    SSL_CTX_get0_chain_certs(ctx, &chain);
    const std::size_t size = certificate_message_size(certificate.get(), chain);
    if (size > max_certificate_message) {
        refuse(path, fmt::format("the chain of {} certificates makes a TLS Certificate message of "
                                 "{} bytes, more than the {} that clients accept; keep the server "
                                 "certificate and its intermediate CAs only",
                                 1 + (chain != nullptr ? sk_X509_num(chain) : 0), size,
                                 max_certificate_message));
    }
}

}  // namespace ostiar::net
