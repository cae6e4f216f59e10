/*
 * Drains OpenSSL's error queue into a memory BIO and copies the text out while the BIO, which owns
 * those bytes, is still alive.
 */
#include "core/openssl_errors.hpp"

#include <openssl/err.h>

#include "core/openssl_handles.hpp"

namespace ostiar::core {

std::string take_openssl_errors() {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        // Empties the queue here too, so these errors do not surface in a later call.
        ERR_clear_error();
        return "OpenSSL error";
    }
    ERR_print_errors(bio.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    std::string text(data, static_cast<std::size_t>(size));
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text.empty() ? "no OpenSSL error" : text;
}

}  // namespace ostiar::core
