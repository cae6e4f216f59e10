/*
 * Opens a file, checks what was opened and reads it in chunks to the end. The type and size checks
 * use the descriptor, not the path, so they apply to the very file that is read even if the path
 * is replaced meanwhile. A system error carries its errno in the FileTextError, a refusal carries
 * 0, and Descriptor closes the file on each way out.
 */
#include "core/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/startup_error.hpp"

namespace ostiar::core {

namespace {

// Takes the number by value, so the close during unwinding cannot change what is reported.
[[noreturn]] void fail(int error_number) {
    throw FileTextError(error_number, describe_os_error(error_number));
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a file";
}

[[noreturn]] void too_large() {
    throw FileTextError(0, fmt::format("it is larger than {} MiB, the most read at start",
                                       max_file_text_size / (1024 * 1024)));
}

}  // namespace

std::string read_file_text(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for a regular file.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        fail(errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        fail(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileTextError(0,
                            fmt::format("it is {}, not a regular file", kind_of(status.st_mode)));
    }
    // Comes before the reserve below, so a huge file is refused before memory is claimed for it.
    // Exactly 67108864 bytes still pass.
    if (static_cast<std::uintmax_t>(status.st_size) > max_file_text_size) {
        too_large();
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        // Zero bytes mean the end of the file; an empty file gives an empty string.
        if (got == 0) {
            return text;
        }
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(got) > max_file_text_size) {
            too_large();
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace ostiar::core
