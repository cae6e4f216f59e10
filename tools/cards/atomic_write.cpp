/*
 * Writes a file's new content under a temporary name, with owner and mode already set, and then
 * lets core::replace_with_file put it in place. Errors come back as text that names the step and
 * the path.
 */
#include "atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/file_replace.hpp"
#include "core/startup_error.hpp"

namespace ostiar::cards {

namespace {

// Takes the error number as an argument, so callers can save errno before another call changes it.
std::string os_error(std::string_view what, const std::filesystem::path& path, int number) {
    return fmt::format("cannot {} {}: {}", what, path.string(), core::describe_os_error(number));
}

}  // namespace

std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                        const std::filesystem::path& model) {
    struct stat owner {};
    if (::stat(path.c_str(), &owner) != 0) {
        // Only a missing file falls back to `model`; any other error stops before anything is
        // created.
        if (errno != ENOENT) {
            return os_error("look at", path, errno);
        }
        if (::stat(model.c_str(), &owner) != 0) {
            return os_error("look at", model, errno);
        }
    }
    // A bare file name has an empty parent path, which stands for the current directory.
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    std::string temporary =
        (directory / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    // The file is made in the target's directory because rename cannot cross file systems.
    // mkostemp writes the chosen name over the X's in `temporary`, so later steps use the real
    // name.
    const core::Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return os_error("create a file in", directory, errno);
    }
    const auto fail = [&](std::string_view what) {
        // unlink may overwrite errno, so the cause is saved first.
        const int number = errno;
        ::unlink(temporary.c_str());
        return os_error(what, temporary, number);
    };
    // Owner first: changing it may clear set-id bits that the mode then restores.
    if ((owner.st_uid != ::geteuid() || owner.st_gid != ::getegid()) &&
        ::fchown(file.get(), owner.st_uid, owner.st_gid) != 0) {
        return fail("give the owner of the old file to");
    }
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    if (::fchmod(file.get(), owner.st_mode & 07777) != 0) {
        return fail("give the mode of the old file to");
    }
    const std::optional<core::ReplaceFailure> failure =
        core::replace_with_file(file.get(), temporary, path, text);
    if (!failure) {
        return std::nullopt;
    }
    switch (failure->step) {
        case core::ReplaceStep::write:
            return os_error("write", temporary, failure->error_number);
        case core::ReplaceStep::sync:
            return os_error("sync", temporary, failure->error_number);
        case core::ReplaceStep::rename:
            return os_error("rename", temporary, failure->error_number);
        case core::ReplaceStep::sync_directory:
            // The new file is in place; only its survival of a power cut is uncertain.
            return os_error("sync the directory", directory, failure->error_number);
    }
    return std::nullopt;
}

}  // namespace ostiar::cards
