#include "platform/priority.h"

#include <linux/ioprio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

int enterBackgroundMode() {
  const char *keep = getenv("EDGE_KEEP_PRIORITY");
  if (keep && strcmp(keep, "1") == 0) return 0;
  // The nice value and the I/O class both belong to the calling thread and
  // pass to the threads and programs it starts: called before either.
  const bool cpu = setpriority(PRIO_PROCESS, 0, 19) == 0;
  // Idle I/O waits while any other process uses the disk: reading and
  // writing large images must not hold up the viewing station.
  const bool io = syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) == 0;
  return cpu && io ? 1 : 0;
}

}  // namespace platform
