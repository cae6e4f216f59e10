/*
 * Writes the text through the caller's descriptor, syncs it, renames the file and syncs the
 * directory, stopping at the first step that fails. The file's sync comes before the rename, since
 * otherwise a crash could leave the final name on incomplete content.
 */
#include "core/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/descriptor.hpp"

namespace ostiar::core {

namespace {

bool write_whole_text(int descriptor, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text; the loop goes on with the rest.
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

std::optional<ReplaceFailure> replace_with_file(int file, const std::filesystem::path& temporary,
                                                const std::filesystem::path& path,
                                                std::string_view text) {
    const auto fail = [&](ReplaceStep step) {
        // Saved first, because unlink may overwrite errno.
        const int number = errno;
        ::unlink(temporary.c_str());
        return ReplaceFailure{step, number};
    };
    if (!write_whole_text(file, text)) {
        return fail(ReplaceStep::write);
    }
    if (::fsync(file) != 0) {
        return fail(ReplaceStep::sync);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(ReplaceStep::rename);
    }
    // A bare file name has an empty parent path, which open would refuse.
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The temporary name is gone after the rename, so this failure bypasses the cleanup in fail.
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
        return ReplaceFailure{ReplaceStep::sync_directory, errno};
    }
    return std::nullopt;
}

}  // namespace ostiar::core
