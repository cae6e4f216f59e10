// Renders text for log lines the way a debugger would show it: quoted and escaped, so that control
// characters or quotes sent by a DCU cannot forge or break a log line.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostiar::core {

// "..." with \\, \", \', \t, \r, \n, \0 escaped; other control or invisible characters, combining
// marks and bytes that are not UTF-8 written as \u{hex} (bytes as \x{hex}).
std::string debug_quoted(std::string_view text);

// The same, appended to `out`: a log line built in one reused buffer costs no allocation.
void append_debug_quoted(fmt::memory_buffer& out, std::string_view text);

}  // namespace ostiar::core
