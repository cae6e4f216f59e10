#include "supervision/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/file_text.hpp"
#include "core/startup_error.hpp"

namespace ostiar::supervision {

namespace {

std::string os_cause(std::string_view what, int error_number) {
    return fmt::format("{}: {}", what, core::describe_os_error(error_number));
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::variant<std::string, StateFileMissing, StateFileUnreadable> read_state_text(
    const std::filesystem::path& path) {
    try {
        return core::read_file_text(path);
    } catch (const core::FileTextError& error) {
        if (error.error_number == ENOENT) {
            return StateFileMissing{};
        }
        return StateFileUnreadable{error.what()};
    }
}

std::optional<std::string> replace_state_text(const std::filesystem::path& path,
                                              const std::string& text) {
    std::filesystem::path temporary = path;
    temporary += ".new";
    // Readable by the service's group: the file says which doors are down, nothing secret.
    const core::Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (file.get() < 0) {
        return os_cause(fmt::format("cannot create {}", temporary.string()), errno);
    }
    if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return os_cause(fmt::format("cannot write {}", temporary.string()), error_number);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return os_cause(fmt::format("cannot rename {} to {}", temporary.string(), path.string()),
                        error_number);
    }
    // The rename itself reaches the disk with the directory.
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const core::Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return std::nullopt;
}

}  // namespace ostiar::supervision
