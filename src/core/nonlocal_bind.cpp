/*
 * Reads the kernel's switch from procfs at each call; any nonzero number means on.
 */
#include "core/nonlocal_bind.hpp"

#include <fstream>

namespace ostiar::core {

bool nonlocal_bind_on() {
    std::ifstream setting("/proc/sys/net/ipv4/ip_nonlocal_bind");
    int value = 0;
    return static_cast<bool>(setting >> value) && value != 0;
}

}  // namespace ostiar::core
