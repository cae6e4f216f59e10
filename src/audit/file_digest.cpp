/*
 * Hashes bytes held in memory and returns the digest as text.
 */
#include "audit/file_digest.hpp"

#include "audit/row_chain.hpp"

namespace ostiar::audit {

std::string sha256_hex(std::string_view bytes) {
    return hash_hex(sha256(bytes));
}

}  // namespace ostiar::audit
