// Replaces a file whole, so that a reader (the service at a reload) sees the old content or the
// new one, never a part: a file beside it is written, synced and renamed over it, and the
// directory is synced. The new file keeps the old one's owner and mode, or takes those of
// `model` when there is no old one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostiar::cards {

// Empty on success, else why the file is left as it was.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                        const std::filesystem::path& model);

}  // namespace ostiar::cards
