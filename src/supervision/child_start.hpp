// How a child program is started: its standard streams on three given descriptors, nothing else
// of the service's open in it, every signal at its default action, an empty signal mask, and a
// process group of its own.
#pragma once

#include <sys/types.h>

#include <array>

namespace ostiar::supervision {

// Starts argv[0], looked up through PATH without a shell, with child_ends as its standard input,
// output and error; returns its process id, which is also its process group's. child_ends lie
// above the standard streams. Throws std::system_error with the errno of the step that failed (a
// program that cannot be run included); the child has then been reaped.
pid_t start_child(char* const* argv, const std::array<int, 3>& child_ends);

}  // namespace ostiar::supervision
