#include "core/file_text.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace ostiar::core {

std::string read_file_text(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    std::string text;
    char buffer[16384];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, got);
    }
    if (std::ferror(file.get())) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    return text;
}

}  // namespace ostiar::core
