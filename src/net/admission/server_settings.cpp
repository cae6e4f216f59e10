/*
 * Finds how many CPUs this process may run on.
 */
#include "net/admission/server_settings.hpp"

#include <sched.h>
#include <unistd.h>

namespace ostiar::net {

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    // Also reached when the kernel's mask is larger than cpu_set_t, which makes sched_getaffinity
    // fail; a -1 here ends as 1.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace ostiar::net
