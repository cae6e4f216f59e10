/*
 * Finds and connects the system log socket, and manages ownership of its descriptor. An attempt
 * runs from the path choice through the socket type choice to a single connect, and each layer
 * retries only on the one error that calls for its alternative. Failures travel back as errno
 * values in the result until the throwing variant turns them into a FatalError.
 */
#include "core/syslog_connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/startup_error.hpp"

namespace ostiar::core {

// The source is left at -1, so only one object ever closes the descriptor.
SyslogConnection::SyslogConnection(SyslogConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), transport_(other.transport_) {}

SyslogConnection& SyslogConnection::operator=(SyslogConnection&& other) noexcept {
    // Without this test a self-move would close the descriptor and end up with -1.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        transport_ = other.transport_;
    }
    return *this;
}

SyslogConnection::~SyslogConnection() {
    close();
}

void SyslogConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

SyslogConnectResult connect_socket(const std::string& path, SyslogTransport transport) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, which keeps room for the terminating NUL
    // supplied by the zeroed address.
    if (path.size() >= sizeof(address.sun_path)) {
        return {{}, ENAMETOOLONG};
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    const int type = transport == SyslogTransport::datagram ? SOCK_DGRAM : SOCK_STREAM;
    // Close-on-exec: the children started for mail must not hold the daemon's socket.
    SyslogConnection connection(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0), transport);
    if (!connection.is_open()) {
        return {{}, errno};
    }
    int result = 0;
    do {
        result = ::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address),
                           sizeof(address));
        // A stream connect interrupted after the peer accepted it reports EISCONN on the retry.
    } while (result == -1 && errno == EINTR);
    if (result == -1 && errno != EISCONN) {
        // errno is copied into the result before the destructor of connection calls close, which
        // could overwrite it.
        return {{}, errno};
    }
    return {std::move(connection), 0};
}

SyslogConnectResult connect_path(const std::string& path) {
    SyslogConnectResult result = connect_socket(path, SyslogTransport::datagram);
    if (result.error == EPROTOTYPE) {
        result = connect_socket(path, SyslogTransport::stream);
    }
    return result;
}

}  // namespace

SyslogConnectResult connect_syslog(const SyslogPaths& paths) {
    SyslogConnectResult result = connect_path(paths.primary);
    // The second attempt replaces the whole result, so if both fail the caller sees the fallback's
    // error.
    if (result.error == ENOENT && !paths.fallback.empty()) {
        result = connect_path(paths.fallback);
    }
    return result;
}

SyslogConnection connect_syslog_or_throw(const SyslogPaths& paths) {
    SyslogConnectResult result = connect_syslog(paths);
    if (result.error != 0) {
        throw FatalError("could not connect to syslog: " + describe_os_error(result.error));
    }
    // A member is not moved implicitly on return, and this type cannot be copied.
    return std::move(result.connection);
}

// SyslogWriter closes the connection on these codes and tries the same line again; on a datagram
// socket, other hard errors cost that line.
bool is_lost_connection_error(int error_number) {
    switch (error_number) {
        case ECONNREFUSED:
        case ENOTCONN:
        case EPIPE:
        case ECONNRESET:
            return true;
        default:
            return false;
    }
}

}  // namespace ostiar::core
