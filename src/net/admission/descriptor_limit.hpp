// The process's descriptor limit. Every connection holds a descriptor, from its accept on, so the
// soft limit (1024 by default under systemd) would let a few busy clients take them all.
#pragma once

#include <cstddef>

namespace ostiar::net {

// Raises the soft RLIMIT_NOFILE to the hard limit; on failure the limit stays as it was.
void raise_descriptor_limit();

// The soft RLIMIT_NOFILE now in force.
std::size_t descriptor_limit();

}  // namespace ostiar::net
