// Tells the service manager that ostiar serves: systemd's Type=notify start waits for this, so a
// start-up that fails makes `systemctl start` fail instead of reporting success.
#pragma once

namespace ostiar::net {

// Sends READY=1 to the socket named by NOTIFY_SOCKET; without that variable it does nothing.
// Call it once the listener accepts connections.
void notify_ready();

// Sends RELOADING=1 with MONOTONIC_USEC (the moment, on CLOCK_MONOTONIC, that systemd orders
// reloads by). A reload ends with notify_ready(), whether it was applied or refused.
void notify_reloading();

}  // namespace ostiar::net
