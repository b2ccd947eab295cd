// Readiness and status reports to systemd: the NOTIFY_SOCKET protocol.
// Without NOTIFY_SOCKET in the environment nothing is sent.
#pragma once

namespace platform {

// Sends the state lines ("READY=1\nSTATUS=...") as one datagram to the
// socket NOTIFY_SOCKET names (a path, or "@name" for an abstract socket).
// 1 when sent, 0 when NOTIFY_SOCKET is not set, -1 when it is set but the
// datagram could not be sent.
int notifyServiceManager(const char *stateLines);

}  // namespace platform
