/*
 * Thin wrappers over POSIX mutexes and read/write locks that hand back their error numbers, plus a
 * millisecond sleep that survives signals.
 */
#include "platform/sync.h"

#include <cerrno>
#include <ctime>

namespace platform {

int mutexLock(PlatformMutex *m) { return pthread_mutex_lock(m); }
void mutexUnlock(PlatformMutex *m) { pthread_mutex_unlock(m); }
int rwLockWrite(PlatformRwLock *l) { return pthread_rwlock_wrlock(l); }
int rwLockRead(PlatformRwLock *l) { return pthread_rwlock_rdlock(l); }
void rwUnlock(PlatformRwLock *l) { pthread_rwlock_unlock(l); }

void sleepMs(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so a retry after EINTR sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
