// The working directory's files as the service's user sees them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "report.hpp"

namespace ostiar::check {

// The user of the installed package, whom the files are checked for by default.
inline constexpr const char* package_user = "ostiar";

// Checks the files that ostiar reads in directory (an absolute path) as `user` (default: the
// package's user when it exists, else the one running ostiar-check): an error for each that the
// user cannot open for reading, a warning for each key or configuration (it holds the SMTP
// password) that every user of the host may read. Another user than the one running it can be
// checked only as root: a child process takes that user's identity and opens the files.
void check_file_access(const std::filesystem::path& directory,
                       const std::optional<std::string>& user, Report& report);

}  // namespace ostiar::check
