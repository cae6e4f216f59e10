// The two ways start-up can fail. A FatalError ends the process with status 101 after printing
// its diagnostic; a StartupError ends it with status 1 after printing "Error: " and the
// description. Neither reaches the system log.
#pragma once

#include <stdexcept>
#include <string>

namespace ostiar::core {

struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "No such file or directory (os error 2, kind NotFound)": number, kind and text of an errno.
std::string describe_os_error(int error_number);

}  // namespace ostiar::core
