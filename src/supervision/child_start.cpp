#include "supervision/child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    // The service ignores SIGPIPE and its threads may block signals; neither may leak into the
    // child.
    void default_sigpipe_empty_mask() {
        sigset_t defaulted;
        sigemptyset(&defaulted);
        sigaddset(&defaulted, SIGPIPE);
        sigset_t empty;
        sigemptyset(&empty);
        check(::posix_spawnattr_setsigdefault(&attributes_, &defaulted));
        check(::posix_spawnattr_setsigmask(&attributes_, &empty));
        check(::posix_spawnattr_setflags(&attributes_,
                                         POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// The descriptors that carry a child's three pipe ends into it: /dev/null between runs, so that
// nothing else is ever given their numbers, and low so that a child copies only what lies below
// them. One more holds /dev/null to put back into them after a start.
class SpawnSlots {
  public:
    // Returns 0 or the errno of the failed step.
    int reserve() {
        std::lock_guard lock(mutex_);
        return reserve_locked();
    }

    std::mutex& mutex() { return mutex_; }

    // The caller holds the mutex.
    int reserve_locked() {
        if (null_ >= 0) {
            return 0;
        }
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened < 0) {
            return errno;
        }
        // The lowest free numbers above the standard streams, in order, the spare last.
        int fds[4];
        int count = 0;
        if (opened > STDERR_FILENO) {
            fds[count++] = opened;
        }
        int error = 0;
        while (count < 4) {
            const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (fd < 0) {
                error = errno;
                break;
            }
            fds[count++] = fd;
        }
        if (opened <= STDERR_FILENO) {
            ::close(opened);
        }
        if (error != 0) {
            for (int i = 0; i < count; ++i) {
                ::close(fds[i]);
            }
            return error;
        }
        std::copy(fds, fds + 3, slots_.begin());
        null_ = fds[3];
        return 0;
    }

    const std::array<int, 3>& slots() const { return slots_; }
    int null() const { return null_; }

  private:
    std::mutex mutex_;
    std::array<int, 3> slots_{-1, -1, -1};
    int null_ = -1;
};

SpawnSlots& spawn_slots() {
    static SpawnSlots slots;
    return slots;
}

std::atomic<StartMethod> chosen_start_method{StartMethod::shared_table};
// Set once a kernel has turned the shared-table start down, so that it is not tried again.
std::atomic<bool> shared_table_unavailable{false};

bool means_unsupported(int error_number) {
    // EPERM: a seccomp filter that does not know the call.
    return error_number == ENOSYS || error_number == EINVAL || error_number == EPERM;
}

// The file names that execvp tries for `file`, in its order. Built in the parent, so that the
// child, which runs on the parent's memory, allocates nothing.
std::vector<std::string> search_path(const std::string& file) {
    if (file.empty()) {
        return {};
    }
    if (file.find('/') != std::string::npos) {
        return {file};
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> names;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        // An empty entry is the working directory.
        names.push_back(directory.empty() ? file : std::string(directory) + "/" + file);
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return names;
}

enum class ChildStep { none, unshare, prepare, exec };

constexpr std::size_t kernel_sigset_size = (NSIG - 1) / 8;

// What the parent hands to the child and the child's answer; shared through CLONE_VM.
struct CloneStart {
    std::array<int, 3> slots;
    unsigned int keep_below;
    // The signals to put back to their default action: SIGPIPE, which the service ignores, and
    // those with a handler of the parent, which must not run in the child on the parent's memory
    // once signals are let through before exec.
    std::array<bool, NSIG> set_default{};
    char* const* argv;
    char* const* envp;
    const char* const* names;  // null-terminated
    ChildStep failed_step = ChildStep::none;
    int error = 0;
};

// The child runs on the parent's memory and thread state: only raw system calls, no function
// that a sanitizer intercepts (its bookkeeping, and the leak check of _exit, are the parent's),
// and no instrumentation.
#define OSTIAR_CLONED_CHILD __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

[[noreturn]] OSTIAR_CLONED_CHILD void fail_in_child(CloneStart& start, ChildStep step,
                                                    int error_number) {
    start.failed_step = step;
    start.error = error_number;
    for (;;) {
        ::syscall(SYS_exit_group, 127);
    }
}

OSTIAR_CLONED_CHILD int start_cloned_child(void* argument) {
    CloneStart& start = *static_cast<CloneStart*>(argument);
    // Until this returns, the descriptor table is the parent's own. The kernel gives the child a
    // table of the descriptors below the slots only, so that the connections above them are
    // neither copied nor closed.
    if (::syscall(SYS_close_range, start.keep_below, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
        fail_in_child(start, ChildStep::unshare, errno);
    }
    // All zero is SIG_DFL with no flags and an empty mask in the kernel's sigaction of every
    // architecture.
    const unsigned long default_action[8] = {};
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (start.set_default[signal_number]) {
            ::syscall(SYS_rt_sigaction, signal_number, default_action, nullptr, kernel_sigset_size);
        }
    }
    // The slots lie above the standard streams, so no dup3 overwrites a slot still to be read.
    // The copies do not have close-on-exec, so the standard streams survive exec.
    for (int target = 0; target < 3; ++target) {
        if (::syscall(SYS_dup3, start.slots[target], target, 0) < 0) {
            fail_in_child(start, ChildStep::prepare, errno);
        }
    }
    // Libraries may have opened descriptors without close-on-exec below the slots too.
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
        fail_in_child(start, ChildStep::prepare, errno);
    }
    const unsigned long empty[8] = {};
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, empty, nullptr, kernel_sigset_size) != 0) {
        fail_in_child(start, ChildStep::prepare, errno);
    }
    // execvp's search, without its fallback of running a file of no executable format with
    // /bin/sh: the program is run without a shell, as posix_spawnp does.
    int error = ENOENT;
    bool denied = false;
    for (const char* const* name = start.names; *name != nullptr; ++name) {
        ::syscall(SYS_execve, *name, start.argv, start.envp);
        error = errno;
        switch (error) {
            case EACCES:
                denied = true;
                break;
            case ENOENT:
            case ESTALE:
            case ENOTDIR:
            case ENODEV:
            case ETIMEDOUT:
                break;
            default:
                // Found, but it cannot be run.
                fail_in_child(start, ChildStep::exec, error);
        }
    }
    fail_in_child(start, ChildStep::exec, denied ? EACCES : error);
}

#undef OSTIAR_CLONED_CHILD

// SIGPIPE and the signals that have a handler here.
std::array<bool, NSIG> signals_to_set_default() {
    std::array<bool, NSIG> result{};
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        // The C library does not let its own signals be read; they have its handlers.
        result[signal_number] = signal_number == SIGPIPE ||
                                ::sigaction(signal_number, nullptr, &current) != 0 ||
                                (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    }
    return result;
}

// Blocks every signal, the C library's own too, for the life of the object.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        std::memset(&all, 0xff, sizeof all);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, kernel_sigset_size);
    }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
    ~AllSignalsBlocked() {
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, kernel_sigset_size);
    }

  private:
    sigset_t previous_;
};

// Puts /dev/null back into the slots, so that the child's pipe ends are closed here when the
// pipes are, and EOF and EPIPE reach the parent.
class SlotsFilled {
  public:
    SlotsFilled(const SpawnSlots& slots, const std::array<int, 3>& child_ends) : slots_(slots) {
        for (int i = 0; i < 3; ++i) {
            if (::dup3(child_ends[i], slots_.slots()[i], O_CLOEXEC) < 0) {
                const int error = errno;
                empty(i);
                throw_os_error(error);
            }
        }
    }
    SlotsFilled(const SlotsFilled&) = delete;
    SlotsFilled& operator=(const SlotsFilled&) = delete;
    ~SlotsFilled() { empty(3); }

  private:
    void empty(int count) noexcept {
        for (int i = 0; i < count; ++i) {
            // Each slot holds a descriptor, so no open() can race for the number (EBUSY).
            while (::dup3(slots_.null(), slots_.slots()[i], O_CLOEXEC) < 0 && errno == EINTR) {
            }
        }
    }

    const SpawnSlots& slots_;
};

constexpr std::size_t clone_stack_size = 64 * 1024;

// Starts the child with clone() as the C library's posix_spawn does (shared memory, the parent
// waiting until exec), but on the parent's descriptor table, which the child trims before it
// copies anything: the cost no longer grows with the connections the service holds. Empty when
// the kernel cannot do it.
std::optional<pid_t> clone_with_shared_table(char* const* argv,
                                             const std::array<int, 3>& child_ends) {
    std::vector<std::string> names = search_path(argv[0]);
    std::vector<const char*> name_list;
    name_list.reserve(names.size() + 1);
    for (const std::string& name : names) {
        name_list.push_back(name.c_str());
    }
    name_list.push_back(nullptr);

    SpawnSlots& slots = spawn_slots();
    std::lock_guard lock(slots.mutex());
    check(slots.reserve_locked());

    void* stack = ::mmap(nullptr, clone_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        throw_os_error(errno);
    }
    struct StackRelease {
        void* stack;
        ~StackRelease() { ::munmap(stack, clone_stack_size); }
    } stack_release{stack};

    CloneStart start{
        .slots = slots.slots(),
        .keep_below = static_cast<unsigned int>(
                          *std::max_element(slots.slots().begin(), slots.slots().end())) +
                      1,
        .set_default = signals_to_set_default(),
        .argv = argv,
        .envp = environ,
        .names = name_list.data(),
    };
    pid_t pid = -1;
    int clone_error = 0;
    {
        SlotsFilled filled(slots, child_ends);
        // No handler may run in the child before it has reset them, on the parent's memory.
        AllSignalsBlocked blocked;
        pid = ::clone(start_cloned_child, static_cast<char*>(stack) + clone_stack_size,
                      CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &start);
        clone_error = errno;
    }
    if (pid < 0) {
        if (means_unsupported(clone_error)) {
            return std::nullopt;
        }
        throw_os_error(clone_error);
    }
    if (start.failed_step == ChildStep::none) {
        return pid;
    }
    // It has already exited.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (start.failed_step == ChildStep::unshare && means_unsupported(start.error)) {
        return std::nullopt;
    }
    throw_os_error(start.error);
}

pid_t posix_spawn_child(char* const* argv, const std::array<int, 3>& child_ends) {
    SpawnFileActions actions;
    // dup2 clears close-on-exec on the target, so the standard streams survive exec.
    for (int target = 0; target < 3; ++target) {
        actions.dup_to(child_ends[target], target);
    }
    actions.close_from(STDERR_FILENO + 1);

    SpawnAttributes attributes;
    attributes.default_sigpipe_empty_mask();

    pid_t pid = -1;
    check(::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv, environ));
    return pid;
}

}  // namespace

pid_t start_child(char* const* argv, const std::array<int, 3>& child_ends) {
    if (chosen_start_method.load(std::memory_order_relaxed) == StartMethod::shared_table &&
        !shared_table_unavailable.load(std::memory_order_relaxed)) {
        if (const std::optional<pid_t> pid = clone_with_shared_table(argv, child_ends)) {
            return *pid;
        }
        shared_table_unavailable.store(true, std::memory_order_relaxed);
    }
    return posix_spawn_child(argv, child_ends);
}

void reserve_spawn_descriptors() noexcept {
    // Should it fail, the first run tries again.
    spawn_slots().reserve();
}

void set_start_method(StartMethod method) {
    chosen_start_method.store(method, std::memory_order_relaxed);
}

}  // namespace ostiar::supervision
