/*
 * Starts detached threads that share one heap ThreadRecord with the caller's handle, so ending and
 * waiting need no join. The thread runs fn(arg), marks the record done and wakes any waiter before
 * dropping its reference. waitThread sleeps on that signal until a deadline, and closeThread drops
 * the handle's reference. A handle must not be used after closeThread.
 */
#include "platform/thread.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

namespace platform {

// Shared by the thread and its handle; whichever lets go last frees it.
struct ThreadRecord {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
  bool done = false;
  // One reference for the thread and one for the handle.
  int refs = 2;
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
};

static void release(ThreadRecord *rec) {
  pthread_mutex_lock(&rec->lock);
  // Counted down under the lock so that only one caller sees zero and frees.
  bool last = --rec->refs == 0;
  pthread_mutex_unlock(&rec->lock);
  if (last) {
    pthread_cond_destroy(&rec->ended);
    pthread_mutex_destroy(&rec->lock);
    delete rec;
  }
}

static void *threadMain(void *p) {
  ThreadRecord *rec = static_cast<ThreadRecord *>(p);
  rec->fn(rec->arg);
  pthread_mutex_lock(&rec->lock);
  rec->done = true;
  pthread_cond_broadcast(&rec->ended);
  pthread_mutex_unlock(&rec->lock);
  // After unlocking, because release may destroy this lock.
  release(rec);
  return nullptr;
}

ThreadHandle startThread(void (*fn)(void *), void *arg, size_t stackSize) {
  ThreadRecord *rec = new (std::nothrow) ThreadRecord;
  if (!rec) return nullptr;
  rec->fn = fn;
  rec->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackSize < kMinThreadStack ? kMinThreadStack : stackSize);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, threadMain, rec);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread got the record, so nobody else holds a reference.
    delete rec;
    return nullptr;
  }
  return rec;
}

bool waitThread(ThreadHandle rec, unsigned ms) {
  if (!rec) return true;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Carry example: ms=1500 at tv_nsec 700000000 gives tv_nsec 1200000000, so one more second and
  // tv_nsec 200000000.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&rec->lock);
  // Looping absorbs spurious wakeups; only the deadline stops it early.
  while (!rec->done) {
    if (pthread_cond_timedwait(&rec->ended, &rec->lock, &until) == ETIMEDOUT) break;
  }
  bool done = rec->done;
  pthread_mutex_unlock(&rec->lock);
  return done;
}

void closeThread(ThreadHandle rec) {
  if (rec) release(rec);
}

}  // namespace platform
