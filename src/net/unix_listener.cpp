#include "net/unix_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/startup_error.hpp"

namespace ostiar::net {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, std::string_view cause) {
    throw core::StartupError(fmt::format("status socket {}: {}", path.string(), cause));
}

[[noreturn]] void refuse_os_error(const std::filesystem::path& path, int error_number) {
    refuse(path, core::describe_os_error(error_number));
}

core::Descriptor new_socket(const std::filesystem::path& path, int flags = 0) {
    core::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (socket.get() < 0) {
        refuse_os_error(path, errno);
    }
    return socket;
}

// How long the probe of a socket file may wait for its answer, should connect not give it at once.
constexpr int probe_time_limit_ms = 1000;

// The error of a probe's connect that had to wait, once it is decided; ETIMEDOUT when it was not
// within the time limit.
int connect_result(int fd) {
    pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready = 0;
    while ((ready = ::poll(&wait, 1, probe_time_limit_ms)) < 0 && errno == EINTR) {
    }
    if (ready < 0) {
        return errno;
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    return error;
}

// Whether some process listens on the socket file at `address`. The probe never blocks: a
// listener whose backlog is full would hold a blocking connect, and start-up with it, for good.
// Such a listener is alive; so is one that does not answer within the time limit.
bool someone_listens(const std::filesystem::path& path, const sockaddr_un& address) {
    core::Descriptor probe = new_socket(path, SOCK_NONBLOCK);
    int error = 0;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno == EINPROGRESS ? connect_result(probe.get()) : errno;
    }
    switch (error) {
        case 0:
        case EAGAIN:  // the backlog is full
        case ETIMEDOUT:
            return true;
        case ECONNREFUSED:
            return false;
        default:
            refuse_os_error(path, error);  // cannot tell: leave it alone
    }
}

// Clears the way for bind: nothing there, or a stale socket that is removed.
void remove_stale_socket(const std::filesystem::path& path, const sockaddr_un& address) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        refuse_os_error(path, errno);
    }
    if (!S_ISSOCK(status.st_mode)) {
        refuse(path, "the path exists and is not a socket");
    }
    if (someone_listens(path, address)) {
        refuse(path, "another process is listening on it");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        refuse_os_error(path, errno);
    }
}

}  // namespace

int open_unix_listener(const std::filesystem::path& path, int backlog) {
    const std::string& text = path.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.empty()) {
        refuse(path, "the path is empty");
    }
    if (text.size() >= sizeof address.sun_path) {
        refuse(path, fmt::format("the path is longer than {} bytes", sizeof address.sun_path - 1));
    }
    std::memcpy(address.sun_path, text.data(), text.size());

    remove_stale_socket(path, address);
    core::Descriptor listener = new_socket(path);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        refuse_os_error(path, errno);
    }
    // Before listen: until then a connection is refused whatever the mode the umask gave.
    if (::chmod(path.c_str(), 0660) != 0 || ::listen(listener.get(), backlog) != 0) {
        const int error_number = errno;
        ::unlink(path.c_str());
        refuse_os_error(path, error_number);
    }
    return listener.release();
}

}  // namespace ostiar::net
