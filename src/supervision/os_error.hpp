// The system errors of child handling, thrown as std::system_error.
#pragma once

#include <system_error>

namespace ostiar::supervision {

[[noreturn]] inline void throw_os_error(int error_number) {
    throw std::system_error(error_number, std::generic_category());
}

// For calls that return 0 or an errno (posix_spawn and its attributes).
inline void check(int result) {
    if (result != 0) {
        throw_os_error(result);
    }
}

}  // namespace ostiar::supervision
