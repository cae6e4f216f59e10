#include "supervision/child_process.hpp"

#include "supervision/child_start.hpp"
#include "supervision/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

namespace ostiar::supervision {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) the end of the child is looked for at this interval.
constexpr std::chrono::milliseconds exit_check_interval(50);
// Bounds the final reading of the pipes against a helper that keeps writing into them.
constexpr int final_reads = 16;

// Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Keeps a descriptor clear of 0, 1 and 2: if the service ever runs with a standard stream closed,
// a pipe could land there and the child's dup2 sequence would overwrite one pipe with another.
UniqueFd above_standard_streams(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        throw_os_error(errno);
    }
    return UniqueFd(moved);
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_os_error(errno);
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    return Pipe{above_standard_streams(std::move(read_end)),
                above_standard_streams(std::move(write_end))};
}

void set_nonblocking(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_os_error(errno);
    }
}

// A started child, killed and reaped on every way out, so that none outlives its run or stays a
// zombie.
class Child {
  public:
    Child(pid_t pid, UniqueFd input_end, UniqueFd output_end, UniqueFd errors_end)
        : input(std::move(input_end)),
          output(std::move(output_end)),
          errors(std::move(errors_end)),
          exit_notice(open_pidfd(pid)),
          pid_(pid) {
        // kill() and waitpid() read 0 and -1 as groups of processes.
        assert(pid > 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!status_) {
            kill_and_reap();
        }
    }

    // The wait status once the child has ended and been reaped.
    const std::optional<int>& reap_if_ended() {
        if (!status_) {
            int status = 0;
            pid_t reaped = 0;
            do {
                reaped = ::waitpid(pid_, &status, WNOHANG);
            } while (reaped < 0 && errno == EINTR);
            if (reaped < 0) {
                throw_os_error(errno);
            }
            if (reaped == pid_) {
                status_ = status;
            }
        }
        return status_;
    }

    // Its group too: what it started itself (a sendmail still waiting on a server) must not
    // outlive it. Until it is reaped, the child holds the group's number. The child itself is
    // named as well, should it have moved to another group.
    void kill_and_reap() noexcept {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // Counted as killed should it not be reapable.
        int status = SIGKILL;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }

    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
    // Readable once the child has ended; empty where the kernel has no pidfd.
    UniqueFd exit_notice;

  private:
    pid_t pid_;
    std::optional<int> status_;
};

Child spawn(std::vector<std::string>& arguments) {
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    set_nonblocking(input.write_end);
    set_nonblocking(output.read_end);
    set_nonblocking(errors.read_end);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = start_child(
        argv.data(), {input.read_end.get(), output.write_end.get(), errors.write_end.get()});
    // The child's ends are closed here when the pipes go out of scope, so EOF and EPIPE reach us.
    return Child(pid, std::move(input.write_end), std::move(output.read_end),
                 std::move(errors.read_end));
}

class ErrorOutput {
  public:
    explicit ErrorOutput(ChildOutcome& outcome) : outcome_(outcome) {
        outcome_.error_output.reserve(kept_error_output);
    }
    void add(const char* data, std::size_t size) {
        assert(outcome_.error_output.size() <= kept_error_output);
        const std::size_t room = kept_error_output - outcome_.error_output.size();
        outcome_.error_output.append(data, std::min(size, room));
        if (size > room) {
            outcome_.error_output_cut = true;
        }
    }

  private:
    ChildOutcome& outcome_;
};

// Reads what is in the pipe now; false once it is at its end or empty for the moment.
bool read_some(UniqueFd& source, ErrorOutput* keep) {
    char buffer[16384];
    const ssize_t count = ::read(source.get(), buffer, sizeof buffer);
    if (count > 0) {
        if (keep != nullptr) {
            keep->add(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }
    if (count == 0) {
        source.reset();
        return false;
    }
    if (errno == EAGAIN || errno == EINTR) {
        return false;
    }
    throw_os_error(errno);
}

void write_some(UniqueFd& sink, std::string_view input, std::size_t& written) {
    const ssize_t count = ::write(sink.get(), input.data() + written, input.size() - written);
    if (count >= 0) {
        written += static_cast<std::size_t>(count);
        if (written == input.size()) {
            sink.reset();
        }
    } else if (errno == EPIPE) {
        // The child stopped reading; its exit status tells whether that was a failure.
        sink.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
        throw_os_error(errno);
    }
}

int poll_timeout(SteadyClock::duration remaining, bool has_exit_notice) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    if (!has_exit_notice) {
        wait = std::min(wait, exit_check_interval);
    }
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 1 << 30));
}

}  // namespace

ChildOutcome run_child_process(std::vector<std::string> arguments, std::string_view input,
                               std::chrono::milliseconds time_limit) {
    const SteadyClock::time_point deadline = SteadyClock::now() + time_limit;
    ChildOutcome outcome;
    ErrorOutput error_output(outcome);
    Child child = spawn(arguments);

    // The body is fed while the output is drained, so that neither side can fill a pipe and wait
    // for the other.
    std::size_t written = 0;
    if (input.empty()) {
        child.input.reset();
    }
    while (!child.reap_if_ended()) {
        const SteadyClock::duration remaining = deadline - SteadyClock::now();
        if (remaining <= SteadyClock::duration::zero()) {
            child.kill_and_reap();
            outcome.timed_out = true;
            break;
        }
        pollfd fds[4] = {{child.input.get(), POLLOUT, 0},
                         {child.output.get(), POLLIN, 0},
                         {child.errors.get(), POLLIN, 0},
                         {child.exit_notice.get(), POLLIN, 0}};
        if (::poll(fds, 4, poll_timeout(remaining, static_cast<bool>(child.exit_notice))) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno);
        }
        if (fds[0].revents != 0) {
            write_some(child.input, input, written);
        }
        if (fds[1].revents != 0) {
            read_some(child.output, nullptr);
        }
        if (fds[2].revents != 0) {
            read_some(child.errors, &error_output);
        }
    }

    // What the child wrote before it ended is still in the pipes. A helper it left running may
    // hold them open, so only what is there now is taken.
    for (int i = 0; i < final_reads && child.output && read_some(child.output, nullptr); ++i) {
    }
    for (int i = 0; i < final_reads && child.errors && read_some(child.errors, &error_output);
         ++i) {
    }

    // Ended and reaped by the loop, by its own exit or by the kill at the limit.
    assert(child.reap_if_ended().has_value());
    const int status = *child.reap_if_ended();
    if (WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace ostiar::supervision
