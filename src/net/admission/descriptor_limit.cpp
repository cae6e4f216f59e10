/*
 * Reads and raises the soft descriptor limit; raising comes first if the derived limits are to
 * reflect it.
 */
#include "net/admission/descriptor_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace ostiar::net {

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        // Unlimited or unreadable becomes the largest value, so the minimum in admission_table
        // falls to the connection limit.
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace ostiar::net
