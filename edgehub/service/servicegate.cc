/*
 * Holds the service body at its safe point while the service is paused. setServiceGate sets the
 * shared gateClosed flag under gateLock and wakes all waiters when the gate opens, and
 * serviceSafePoint waits on gateOpened until it is open.
 */
#include "edgehub/service/servicegate.h"

#include <cstdio>
#include <pthread.h>
#include <unistd.h>

// The gate at the body's safe point.
static pthread_mutex_t gateLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gateOpened = PTHREAD_COND_INITIALIZER;
static bool gateClosed;

[[noreturn]] void endServiceProcess(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

void setServiceGate(bool closed) {
  pthread_mutex_lock(&gateLock);
  gateClosed = closed;
  if (!closed) pthread_cond_broadcast(&gateOpened);
  pthread_mutex_unlock(&gateLock);
}

void serviceSafePoint(const EdgeState &state) {
  pthread_mutex_lock(&gateLock);
  bool held = gateClosed;
  pthread_mutex_unlock(&gateLock);
  if (!held) return;
  if (state.verbose) fputs("Service paused: the main loop holds\n", stderr);
  // The flag is checked again in a loop, so a wakeup that finds the gate still closed keeps the
  // caller held.
  pthread_mutex_lock(&gateLock);
  while (gateClosed) pthread_cond_wait(&gateOpened, &gateLock);
  pthread_mutex_unlock(&gateLock);
  if (state.verbose) fputs("Service continues\n", stderr);
}
