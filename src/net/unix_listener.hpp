// A listening Unix stream socket at a filesystem path, for local clients such as the status tool.
#pragma once

#include <filesystem>

namespace ostiar::net {

// Binds a close-on-exec Unix stream socket at `path`, gives it mode 0660 (owner and group of the
// process; no one else) and listens. A socket file that nobody listens on any more (left by a
// crash) is replaced; any other file there, or a socket someone still listens on (even one too
// busy to take another connection), is left alone and refused. Waits at most a second. Throws
// StartupError("status socket <path>: <cause>").
int open_unix_listener(const std::filesystem::path& path, int backlog);

}  // namespace ostiar::net
