/*
 * Turns an errno value into one line of diagnostic text, joining the C library's message with the
 * number and a coarse kind name.
 */
#include "core/startup_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ostiar::core {

namespace {

// Several numbers can share a kind, as EACCES and EPERM do; the number printed beside it still
// tells them apart.
const char* error_kind(int error_number) {
    switch (error_number) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case EINVAL:
            return "InvalidInput";
        case EISDIR:
            return "IsADirectory";
        case ENOMEM:
            return "OutOfMemory";
        default:
            return "Other";
    }
}

}  // namespace

std::string describe_os_error(int error_number) {
    return fmt::format("{} (os error {}, kind {})", std::strerror(error_number), error_number,
                       error_kind(error_number));
}

}  // namespace ostiar::core
