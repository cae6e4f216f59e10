// Replacing a file whole, so that a reader sees the old content or the new one, never a part: the
// text goes to a temporary file beside it, is synced to the disk and renamed over it, and the
// directory is synced so that the rename, too, survives a power cut. The caller makes the
// temporary file (its name, owner and mode are its own choice) and words the failures.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostiar::core {

enum class ReplaceStep { write, sync, rename, sync_directory };

struct ReplaceFailure {
    ReplaceStep step;
    int error_number;  // errno at that step
};

// `temporary` names the open `file`, in the directory of `path`. A failure before the rename
// removes the temporary file and leaves `path` as it was; one at the directory's sync leaves the
// new file in place, only its survival of a power cut uncertain.
std::optional<ReplaceFailure> replace_with_file(int file, const std::filesystem::path& temporary,
                                                const std::filesystem::path& path,
                                                std::string_view text);

}  // namespace ostiar::core
