// The files read at start, read whole. Only regular files are read, and only up to a size far
// above any real one: a FIFO in a file's place would hang start-up, and /dev/zero would fill the
// memory before anything said why.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ostiar::core {

inline constexpr std::size_t max_file_text_size = std::size_t{64} * 1024 * 1024;

// Why a file could not be read. what() is the cause alone ("No such file or directory (os error
// 2, kind NotFound)", "it is a FIFO, not a regular file"); the caller names the file.
struct FileTextError : std::runtime_error {
    FileTextError(int number, const std::string& cause)
        : std::runtime_error(cause), error_number(number) {}
    int error_number;  // errno, or 0 when the file was refused for what it is
};

// The whole content of a regular file (symbolic links followed) of at most max_file_text_size
// bytes. Opening never blocks. Throws FileTextError.
std::string read_file_text(const std::filesystem::path& path);

}  // namespace ostiar::core
