/*
 * Reads the state file as text and replaces it through a temporary file, giving failures back as
 * values with a readable cause. What the text means is left to the caller.
 */
#include "supervision/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/file_replace.hpp"
#include "core/file_text.hpp"
#include "core/startup_error.hpp"

namespace ostiar::supervision {

namespace {

std::string os_cause(std::string_view what, int error_number) {
    return fmt::format("{}: {}", what, core::describe_os_error(error_number));
}

}  // namespace

std::variant<std::string, StateFileMissing, StateFileUnreadable> read_state_text(
    const std::filesystem::path& path) {
    try {
        return core::read_file_text(path);
    } catch (const core::FileTextError& error) {
        // ENOENT alone counts as missing, which is normal at a first start; other errors mean that
        // a file may be there and are passed on with their cause.
        if (error.error_number == ENOENT) {
            return StateFileMissing{};
        }
        return StateFileUnreadable{error.what()};
    }
}

std::optional<std::string> replace_state_text(const std::filesystem::path& path,
                                              const std::string& text) {
    std::filesystem::path temporary = path;
    // In the same directory as the target, because a rename works only within one file system. The
    // name is fixed, so a leftover from an interrupted write is truncated and used again;
    // O_NOFOLLOW makes the open fail if a symbolic link stands there.
    temporary += ".new";
    // Readable by the service's group: the file says which doors are down, nothing secret.
    const core::Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (file.get() < 0) {
        return os_cause(fmt::format("cannot create {}", temporary.string()), errno);
    }
    const std::optional<core::ReplaceFailure> failure =
        core::replace_with_file(file.get(), temporary, path, text);
    if (!failure) {
        return std::nullopt;
    }
    switch (failure->step) {
        case core::ReplaceStep::write:
        case core::ReplaceStep::sync:
            return os_cause(fmt::format("cannot write {}", temporary.string()),
                            failure->error_number);
        case core::ReplaceStep::rename:
            return os_cause(
                fmt::format("cannot rename {} to {}", temporary.string(), path.string()),
                failure->error_number);
        // Not reported as a failure, since the rename has already given the file its new text.
        case core::ReplaceStep::sync_directory:
            // The new state is in place; a power cut may yet bring back the one before.
            break;
    }
    return std::nullopt;
}

}  // namespace ostiar::supervision
