/*
 * Sends one datagram of state lines to the Unix socket that NOTIFY_SOCKET names, a path or an
 * abstract name.
 */
#include "platform/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

int notifyServiceManager(const char *stateLines) {
  const char *name = getenv("NOTIFY_SOCKET");
  if (!name || !*name) return 0;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  // A name of 108 bytes or more is refused, which leaves a path room for its NUL.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract socket: no NUL after its name
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length +
                                                         (name[0] == '@' ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a missing reader into an error rather than SIGPIPE.
    sent = sendto(fd, stateLines, strlen(stateLines), MSG_NOSIGNAL,
                  reinterpret_cast<const struct sockaddr *>(&address), addressLength);
  } while (sent < 0 && errno == EINTR);
  close(fd);
  // A partial send counts as a failure.
  return sent == static_cast<ssize_t>(strlen(stateLines)) ? 1 : -1;
}

}  // namespace platform
