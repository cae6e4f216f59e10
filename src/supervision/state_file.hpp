// Reading and replacing the state file. A write never leaves half a file behind: the text goes
// to a temporary file beside it, is flushed to the disk, and then takes the file's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ostiar::supervision {

struct StateFileMissing {};

struct StateFileUnreadable {
    std::string cause;  // "Permission denied (os error 13, kind PermissionDenied)"
};

std::variant<std::string, StateFileMissing, StateFileUnreadable> read_state_text(
    const std::filesystem::path& path);

// None when the file now holds `text`; else why not, and the old file is left as it was.
std::optional<std::string> replace_state_text(const std::filesystem::path& path,
                                              const std::string& text);

}  // namespace ostiar::supervision
