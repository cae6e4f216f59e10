#include "audit/file_digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cassert>

#include <fmt/format.h>

namespace ostiar::audit {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const int ok =
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    assert(ok == 1 && length == 32);  // fails only without memory
    (void)ok;
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace ostiar::audit
