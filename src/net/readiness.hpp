// Tells the service manager that ostiar serves: systemd's Type=notify start waits for this, so a
// start-up that fails makes `systemctl start` fail instead of reporting success.
#pragma once

namespace ostiar::net {

// Sends READY=1 to the socket named by NOTIFY_SOCKET; without that variable it does nothing.
// Call it once the listener accepts connections.
void notify_ready();

}  // namespace ostiar::net
