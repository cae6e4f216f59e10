// The console's pages, script and style sheet, built into the binary from src/console/assets by
// a build step (embed_files.cmake): a site that runs offline has them all the same.
#pragma once

#include <span>
#include <string_view>

namespace ostiar::console {

struct EmbeddedFile {
    std::string_view name;  // the file's name in assets/, "doors.html"
    std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace ostiar::console
