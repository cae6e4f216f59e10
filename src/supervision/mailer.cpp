#include "supervision/mailer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ostiar {

namespace {

// Thrown inside this file only, carrying the errno of the step that failed; send_mail turns it
// into the log line and never lets it out.
struct OsError {
    int error_number;
};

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
        throw OsError{errno};
    }
    return UniqueFd(moved);
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw OsError{errno};
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    return Pipe{above_standard_streams(std::move(read_end)),
                above_standard_streams(std::move(write_end))};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw OsError{errno};
    }
}

void check(int result) {
    if (result != 0) {
        throw OsError{result};
    }
}

class SpawnFileActions {
  public:
    SpawnFileActions() { check(::posix_spawn_file_actions_init(&actions_)); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    // dup2 clears close-on-exec on the target, so only the child's standard streams survive exec.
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

    // The service ignores SIGPIPE and its threads may block signals; neither may leak into `mail`.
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

std::vector<std::string> mail_arguments(const Notification& notification,
                                        const MailSettings& settings) {
    std::vector<std::string> arguments{"mail", "-s", notification.subject,
                                       "-aFrom:" + settings.sender};
    if (!settings.recipients.empty()) {
        std::string joined = settings.recipients.front();
        for (std::size_t i = 1; i < settings.recipients.size(); ++i) {
            joined += ',';
            joined += settings.recipients[i];
        }
        arguments.push_back(std::move(joined));
    }
    return arguments;
}

struct Child {
    pid_t pid;
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
};

Child spawn_mail(std::vector<std::string>& arguments) {
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();

    SpawnFileActions actions;
    actions.dup_to(input.read_end.get(), STDIN_FILENO);
    actions.dup_to(output.write_end.get(), STDOUT_FILENO);
    actions.dup_to(errors.write_end.get(), STDERR_FILENO);
    actions.close_from(STDERR_FILENO + 1);

    SpawnAttributes attributes;
    attributes.default_sigpipe_empty_mask();

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    check(::posix_spawnp(&pid, "mail", actions.get(), attributes.get(), argv.data(), environ));
    // The child's ends are closed here when the pipes go out of scope, so EOF and EPIPE reach us.
    return Child{pid, std::move(input.write_end), std::move(output.read_end),
                 std::move(errors.read_end)};
}

// Feeds the body to the child while draining its output, so that neither side can fill a pipe
// and wait for the other. Returns the errno of a failure, if any.
std::optional<int> exchange_with_child(Child& child, std::string_view input) {
    std::size_t written = 0;
    if (input.empty()) {
        child.input.reset();
    } else {
        try {
            set_nonblocking(child.input.get());
        } catch (const OsError& error) {
            return error.error_number;
        }
    }

    char buffer[16384];
    while (child.input || child.output || child.errors) {
        pollfd fds[3] = {{child.input.get(), POLLOUT, 0},
                         {child.output.get(), POLLIN, 0},
                         {child.errors.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (fds[0].revents != 0) {
            const ssize_t count =
                ::write(child.input.get(), input.data() + written, input.size() - written);
            if (count >= 0) {
                written += static_cast<std::size_t>(count);
                if (written == input.size()) {
                    child.input.reset();
                }
            } else if (errno == EPIPE) {
                // The child stopped reading; its exit status tells whether that was a failure.
                child.input.reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                return errno;
            }
        }
        for (int i = 1; i < 3; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            UniqueFd& source = i == 1 ? child.output : child.errors;
            const ssize_t count = ::read(source.get(), buffer, sizeof buffer);
            if (count == 0) {
                source.reset();
            } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
                return errno;
            }
        }
    }
    return std::nullopt;
}

std::optional<int> wait_for(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return std::nullopt;
}

void log_execute_failure(int error_number) {
    spdlog::error("failed to execute process: {}", std::strerror(error_number));
}

void run_mail(const Notification& notification, const MailSettings& settings) {
    // Everything that may allocate comes before the spawn, so a started child is always reaped.
    std::vector<std::string> arguments = mail_arguments(notification, settings);
    const std::string input = notification.body + "\n";
    Child child = spawn_mail(arguments);

    const std::optional<int> exchange_error = exchange_with_child(child, input);
    // Closing our ends first lets a child still writing or reading see EPIPE or EOF and finish.
    child.input.reset();
    child.output.reset();
    child.errors.reset();

    int status = 0;
    const std::optional<int> wait_error = wait_for(child.pid, status);
    if (exchange_error || wait_error) {
        log_execute_failure(exchange_error ? *exchange_error : *wait_error);
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    const std::string value =
        WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : std::string("None");
    spdlog::error("Cannot send email through 'mail' utility, return value: {}", value);
}

}  // namespace

void send_mail(const Notification& notification, const MailSettings& settings) {
    try {
        run_mail(notification, settings);
    } catch (const OsError& error) {
        log_execute_failure(error.error_number);
    } catch (const std::bad_alloc&) {
        log_execute_failure(ENOMEM);
    } catch (const std::exception& error) {
        spdlog::error("failed to execute process: {}", error.what());
    }
}

void run_notifier(Receiver<Notification> notifications, MailSettings settings) {
    while (std::optional<Notification> notification = notifications.receive()) {
        send_mail(*notification, settings);
    }
}

}  // namespace ostiar
