#include "atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/startup_error.hpp"

namespace ostiar::cards {

namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path, int number) {
    return fmt::format("cannot {} {}: {}", what, path.string(), core::describe_os_error(number));
}

bool write_all(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(descriptor, text.data(), text.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                        const std::filesystem::path& model) {
    struct stat owner {};
    if (::stat(path.c_str(), &owner) != 0) {
        if (errno != ENOENT) {
            return os_error("look at", path, errno);
        }
        if (::stat(model.c_str(), &owner) != 0) {
            return os_error("look at", model, errno);
        }
    }
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    std::string temporary =
        (directory / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    const core::Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return os_error("create a file in", directory, errno);
    }
    const auto fail = [&](std::string_view what) {
        const int number = errno;
        ::unlink(temporary.c_str());
        return os_error(what, temporary, number);
    };
    // Owner first: changing it may clear set-id bits that the mode then restores.
    if ((owner.st_uid != ::geteuid() || owner.st_gid != ::getegid()) &&
        ::fchown(file.get(), owner.st_uid, owner.st_gid) != 0) {
        return fail("give the owner of the old file to");
    }
    if (::fchmod(file.get(), owner.st_mode & 07777) != 0) {
        return fail("give the mode of the old file to");
    }
    if (!write_all(file.get(), text)) {
        return fail("write");
    }
    if (::fsync(file.get()) != 0) {
        return fail("sync");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail("rename");
    }
    const core::Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
        // The new file is in place; only its survival of a power cut is uncertain.
        return os_error("sync the directory", directory, errno);
    }
    return std::nullopt;
}

}  // namespace ostiar::cards
