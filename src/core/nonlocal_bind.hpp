// Whether the kernel lets a program bind an IPv4 address the host does not have
// (net.ipv4.ip_nonlocal_bind). The hosts of a standby pair set it so that both listen on the
// address they share; a single host has no need of it.
#pragma once

namespace ostiar::core {

// False also when the setting cannot be read.
bool nonlocal_bind_on();

}  // namespace ostiar::core
