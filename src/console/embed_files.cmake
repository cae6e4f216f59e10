# Writes OUTPUT, a C++ file that defines ostiar::console::embedded_files() with the bytes of each
# file of FILES (paths joined by '|') as an array: the console's assets built into the binary.
# Run as `cmake -DOUTPUT=... -DFILES=... -P embed_files.cmake`.
string(REPLACE "|" ";" FILES "${FILES}")
set(entries "")
set(arrays "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char file_${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    EmbeddedFile{\"${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Made by embed_files.cmake from src/console/assets: edit those files instead.
#include \"console/embedded_files.hpp\"

#include <array>

namespace ostiar::console {

namespace {

${arrays}
constexpr std::array files{
${entries}};

}  // namespace

std::span<const EmbeddedFile> embedded_files() {
    return files;
}

}  // namespace ostiar::console
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
