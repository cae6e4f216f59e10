/*
 * Compares an IPv4 address with those the interfaces hold at the moment of the call. The list is
 * read afresh each time, so an answer can go stale as soon as an address moves.
 */
#include "net/host_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace ostiar::net {

std::optional<bool> is_host_address(const std::array<std::uint8_t, 4>& address) {
    if (address == std::array<std::uint8_t, 4>{}) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may come without an address, so the pointer is tested before the family is
        // read through it.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, entry->ifa_addr, sizeof ipv4);
        in_addr_t wanted = 0;
        std::memcpy(&wanted, address.data(), address.size());
        // Every address of a loopback interface's network is local (127.0.0.2 as 127.0.0.1).
        in_addr_t mask = INADDR_NONE;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && entry->ifa_netmask != nullptr) {
            sockaddr_in netmask{};
            std::memcpy(&netmask, entry->ifa_netmask, sizeof netmask);
            mask = netmask.sin_addr.s_addr;
        }
        if ((ipv4.sin_addr.s_addr & mask) == (wanted & mask)) {
            return true;
        }
    }
    return false;
}

std::string not_host_address_line(std::string_view ip_text) {
    return fmt::format(
        "{} is not an address of this host; a standby host binds it with the sysctl "
        "net.ipv4.ip_nonlocal_bind=1",
        ip_text);
}

}  // namespace ostiar::net
