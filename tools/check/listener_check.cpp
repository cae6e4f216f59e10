#include "listener_check.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/startup_error.hpp"
#include "net/host_address.hpp"

namespace ostiar::check {

namespace {

// Binds a TCP socket to the address with SO_REUSEADDR, as the service's listener does, and
// closes it at once. Returns 0 or the errno of the failure.
int try_bind(const core::SocketAddressV4& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int result = 0;
    const int on = 1;
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(address.port);
    std::memcpy(&socket_address.sin_addr, address.octets.data(), address.octets.size());
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address) !=
            0) {
        result = errno;
    }
    ::close(fd);
    return result;
}

}  // namespace

void check_listener(const core::SystemConfig& config, Report& report) {
    core::SocketAddressV4 address;
    try {
        address = config.get_server_ip();
    } catch (const core::ConfigError& error) {
        report.service_failure(101, error.what());
        return;
    }
    const std::string where = address.to_string();
    const int error = try_bind(address);
    if (error == 0) {
        report.info(fmt::format("listener: {} can be bound", where));
        if (address.port == 0) {
            report.warning(
                "server.port is 0: the kernel picks another free port at every start, so DCUs "
                "cannot know where to connect");
        }
        return;
    }
    if (error == EACCES && address.port < 1024) {
        // Not a verdict on the service: its systemd unit grants CAP_NET_BIND_SERVICE.
        report.warning(fmt::format(
            "{} cannot be bound by this user: ports below 1024 need root or the capability "
            "CAP_NET_BIND_SERVICE, which ostiar.service grants; run ostiar-check as root to "
            "check the address",
            where));
        return;
    }
    const std::string diagnostic = fmt::format("Error: {}", core::describe_os_error(error));
    if (error == EADDRNOTAVAIL) {
        // The service itself names the address and the standby's way to bind it.
        report.service_failure(
            1, fmt::format("{}\n{}", diagnostic, net::not_host_address_line(address.ip_text())));
        return;
    }
    const std::string hint = error == EADDRINUSE
                                 ? fmt::format("{} is in use (is ostiar already running?)", where)
                                 : fmt::format("{} cannot be bound", where);
    report.service_failure(1, diagnostic, hint);
}

}  // namespace ostiar::check
