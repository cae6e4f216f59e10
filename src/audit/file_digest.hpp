// The SHA-256 of a file's content as a lifecycle row records it: what was read, not what is on
// the disk now.
#pragma once

#include <string>
#include <string_view>

#include "audit/audit_row.hpp"

namespace ostiar::audit {

// Lowercase hex, as sha256sum prints it.
std::string sha256_hex(std::string_view bytes);

inline FileDigest digest_of(std::string path, std::string_view content) {
    return {std::move(path), sha256_hex(content)};
}

}  // namespace ostiar::audit
