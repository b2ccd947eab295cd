// Mutexes, read/write locks and pauses. The lock calls return 0 or the
// error number of the failed operation; waiting for a held lock is not an
// error.
#pragma once

#include <pthread.h>

typedef pthread_mutex_t PlatformMutex;
typedef pthread_rwlock_t PlatformRwLock;
#define PLATFORM_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#define PLATFORM_RWLOCK_INITIALIZER PTHREAD_RWLOCK_INITIALIZER

namespace platform {

int mutexLock(PlatformMutex *m);
void mutexUnlock(PlatformMutex *m);
int rwLockWrite(PlatformRwLock *l);
int rwLockRead(PlatformRwLock *l);
void rwUnlock(PlatformRwLock *l);
void sleepMs(unsigned ms);

}  // namespace platform
