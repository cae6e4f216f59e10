#include "audit/file_digest.hpp"

#include <openssl/evp.h>

#include <cassert>

#include "audit/row_chain.hpp"

namespace ostiar::audit {

std::string sha256_hex(std::string_view bytes) {
    ChainHash digest{};
    unsigned int length = 0;
    const int ok =
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    assert(ok == 1 && length == digest.size());  // fails only without memory
    (void)ok;
    return hash_hex(digest);
}

}  // namespace ostiar::audit
