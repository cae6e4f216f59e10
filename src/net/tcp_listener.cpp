/*
 * Opens a listening IPv4 TCP socket and hands its descriptor to the caller. A failed system call
 * ends in a StartupError with the errno text, and until the final release a Descriptor owns the
 * socket.
 */
#include "net/tcp_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/startup_error.hpp"

namespace ostiar::net {

namespace {

[[noreturn]] void refuse_os_error(std::string_view name, const core::SocketAddressV4& address,
                                  int error_number) {
    throw core::StartupError(
        fmt::format("{} {}: {}", name, address.to_string(), core::describe_os_error(error_number)));
}

}  // namespace

int open_tcp_listener(const core::SocketAddressV4& address, int backlog, std::string_view name) {
    core::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        refuse_os_error(name, address, errno);
    }
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(address.port);
    static_assert(sizeof socket_address.sin_addr == sizeof address.octets);
    // The octets are copied unswapped because sin_addr is in network byte order already; only the
    // port needs htons, which stores 8080 (0x1F90) as the bytes 1F 90.
    std::memcpy(&socket_address.sin_addr, address.octets.data(), address.octets.size());
    const int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&socket_address),
               sizeof socket_address) != 0 ||
        ::listen(listener.get(), backlog) != 0) {
        // The chain above stops at the first call that fails, so errno is still that call's, and
        // it is read before unwinding destroys the listener.
        refuse_os_error(name, address, errno);
    }
    return listener.release();
}

}  // namespace ostiar::net
