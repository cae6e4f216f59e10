/*
 * Runs systemctl as a child process, waits for it to end and turns any outcome but exit status 0
 * into a message.
 */
#include "service_reload.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/startup_error.hpp"

extern char** environ;

namespace ostiar::cards {

std::optional<std::string> reload_service() {
    // The argument vector takes pointers to non-const char, which string literals do not convert
    // to, hence the arrays.
    char systemctl[] = "systemctl";
    char reload[] = "reload";
    char unit[] = "ostiar";
    char* arguments[] = {systemctl, reload, unit, nullptr};
    pid_t child = 0;
    // Looked up in PATH, as an operator's shell would.
    const int spawned = ::posix_spawnp(&child, systemctl, nullptr, nullptr, arguments, environ);
    // The error number is the return value itself, not errno.
    if (spawned != 0) {
        return fmt::format("cannot run systemctl: {}", core::describe_os_error(spawned));
    }
    int status = 0;
    // A signal can interrupt the wait; retrying still collects the child's status.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return fmt::format("cannot wait for systemctl: {}", core::describe_os_error(errno));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::nullopt;
    }
    if (WIFEXITED(status)) {
        return fmt::format("systemctl reload ostiar exited with status {}", WEXITSTATUS(status));
    }
    return fmt::format("systemctl reload ostiar ended by signal {}", WTERMSIG(status));
}

}  // namespace ostiar::cards
