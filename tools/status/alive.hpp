// The health check of a standby pair's address manager (keepalived's vrrp_script): the service
// is alive when its status socket answers with the DCU list. That answer needs the status thread
// and the registry lock that every DCU request takes, so a stopped, hung or deadlocked service
// fails it, and the address moves to the other host.
#pragma once

#include <string>

namespace ostiar::status {

struct AliveResult {
    int exit_status = 2;  // 0 alive, 2 not
    std::string line;     // e.g. "alive - 3 DCUs, 2 up"
};

AliveResult check_alive(const std::string& socket);

}  // namespace ostiar::status
