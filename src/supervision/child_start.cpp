#include "supervision/child_start.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cassert>
#include <csignal>

#include "supervision/os_error.hpp"

namespace ostiar::supervision {

namespace {

class SpawnFileActions {
  public:
    SpawnFileActions() { check(::posix_spawn_file_actions_init(&actions_)); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    void dup_to(int fd, int target) {
        check(::posix_spawn_file_actions_adddup2(&actions_, fd, target));
    }
    // Sockets and files that a library opened without close-on-exec would otherwise reach the
    // child and outlive the service's own use of them (a listener a restart cannot bind again).
    void close_from(int lowest) {
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { check(::posix_spawnattr_init(&attributes_)); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

    // The service ignores SIGPIPE and its threads may block signals; neither may reach the child.
    // Its own group, so that what it starts in turn can be killed with it.
    void clean_signals_own_group() {
        sigset_t all;
        sigfillset(&all);
        sigset_t empty;
        sigemptyset(&empty);
        check(::posix_spawnattr_setsigdefault(&attributes_, &all));
        check(::posix_spawnattr_setsigmask(&attributes_, &empty));
        check(::posix_spawnattr_setpgroup(&attributes_, 0));
        check(::posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace

// The kernel copies the service's descriptor table into the child, which then closes all but the
// standard streams: with 10,000 connections open a start costs about twice what it costs with
// none, once per mail.
pid_t start_child(char* const* argv, const std::array<int, 3>& child_ends) {
    assert(argv[0] != nullptr);
    SpawnFileActions actions;
    // dup2 clears close-on-exec on the target, so the standard streams survive exec. An end among
    // the standard streams would be overwritten by an earlier dup2 before it is read.
    for (int target = 0; target < 3; ++target) {
        assert(child_ends[target] > STDERR_FILENO);
        actions.dup_to(child_ends[target], target);
    }
    actions.close_from(STDERR_FILENO + 1);

    SpawnAttributes attributes;
    attributes.clean_signals_own_group();

    pid_t pid = -1;
    check(::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv, environ));
    return pid;
}

}  // namespace ostiar::supervision
