#pragma once

#include <filesystem>
#include <string>

namespace ostiar::core {

// The whole content of a file. Throws std::system_error carrying errno when it cannot be opened or
// read.
std::string read_file_text(const std::filesystem::path& path);

}  // namespace ostiar::core
