// How a child program is started: its standard streams on three given descriptors, nothing else
// of the service's open in it, default SIGPIPE and an empty signal mask. Starting it costs the same
// however many connections the service holds.
#pragma once

#include <sys/types.h>

#include <array>

namespace ostiar::supervision {

// Sets aside the few descriptors through which a child gets its standard streams. Called early at
// start-up, while descriptor numbers are low: what a child is started with is copied from below
// them, so it costs the same however many connections are open later. The first run reserves
// them otherwise.
void reserve_spawn_descriptors() noexcept;

// How children are started. shared_table is the default and falls back to posix_spawn by itself
// on a kernel that lacks what it needs; posix_spawn copies and then closes every descriptor of
// the service in the child. The choice is there to compare the two (benchmarks and tests).
enum class StartMethod { shared_table, posix_spawn };
void set_start_method(StartMethod method);

// Starts argv[0], looked up through PATH without a shell, with child_ends as its standard input,
// output and error; returns its process id. Throws std::system_error with the errno of the step
// that failed (a program that cannot be run included); the child has then been reaped.
pid_t start_child(char* const* argv, const std::array<int, 3>& child_ends);

}  // namespace ostiar::supervision
