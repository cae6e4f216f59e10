// One bounded run of a helper program (the host's `mail`), fed from a text and watched until it
// ends, with the head of its complaints kept for the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostiar::supervision {

// How much of the program's standard error is kept; the rest is read and discarded.
constexpr std::size_t kept_error_output = 1024;

struct ChildOutcome {
    // The exit status; empty when a signal ended the program, including the kill at the limit.
    std::optional<int> exit_status;
    bool timed_out = false;
    // The first kept_error_output bytes of its standard error, and whether it wrote more.
    std::string error_output;
    bool error_output_cut = false;
};

// Starts arguments[0], looked up through PATH, without a shell, with the rest as its arguments.
// Only its standard input, output and error are open in it, and it starts with the default
// SIGPIPE disposition and an empty signal mask. Writes `input` to its standard input, discards
// its standard output and waits until it exits; at `time_limit` it is killed with SIGKILL, and so
// is every process left in the process group it starts in. Processes that it leaves behind
// holding its output open after it has exited are not waited for.
// Throws std::system_error with the errno of a step that failed; a started program is then
// killed, and in every case it has been reaped when this returns.
ChildOutcome run_child_process(std::vector<std::string> arguments, std::string_view input,
                               std::chrono::milliseconds time_limit);

}  // namespace ostiar::supervision
