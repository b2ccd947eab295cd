#include "core/link/alarm.h"

#include <cstdio>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/thread.h"

static void initSlot(AlarmSlot *s) {
  s->start = MillisTime{0, 0};
  s->deadline = MillisTime{0, 0};
  s->duration = 0;
  s->owner = 0;
  pthread_mutex_init(&s->lock, nullptr);
  s->socket.store(kAlarmNoSocket, std::memory_order_relaxed);
}

ThreadAlarm::Chunk *ThreadAlarm::newChunk() {
  Chunk *c = new Chunk;
  for (AlarmSlot &s : c->slots) initSlot(&s);
  return c;
}

ThreadAlarm::ThreadAlarm() {
  first_ = last_ = newChunk();
  slotCount_.store(kSlotStep, std::memory_order_release);
}

ThreadAlarm::~ThreadAlarm() {
  for (Chunk *c = first_; c;) {
    Chunk *next = c->next.load(std::memory_order_acquire);
    for (AlarmSlot &s : c->slots) pthread_mutex_destroy(&s.lock);
    delete c;
    c = next;
  }
}

// Slots 0..count-1 are reachable as soon as the count says so: a chunk is
// linked before the count grows.
AlarmSlot *ThreadAlarm::slotAt(int index) {
  if (index < 0 || index >= slotCount_.load(std::memory_order_acquire)) return nullptr;
  Chunk *c = first_;
  for (int i = index / kSlotStep; i > 0; --i) c = c->next.load(std::memory_order_acquire);
  return &c->slots[index % kSlotStep];
}

int ThreadAlarm::acquireSlot(unsigned long owner) {
  lockMutex(&tableLock_);
  int count = slotCount_.load(std::memory_order_relaxed);
  int index = 0;
  for (Chunk *c = first_; c; c = c->next.load(std::memory_order_relaxed)) {
    for (AlarmSlot &s : c->slots) {
      if (s.owner == 0) {
        s.owner = owner;
        platform::mutexUnlock(&tableLock_);
        return index;
      }
      ++index;
    }
  }
  Chunk *grown = newChunk();
  grown->slots[0].owner = owner;
  last_->next.store(grown, std::memory_order_release);
  last_ = grown;
  int newCount = count + kSlotStep;
  slotCount_.store(newCount, std::memory_order_release);
  platform::mutexUnlock(&tableLock_);
  if (newCount > kSaneSlotCount)
    fprintf(stderr, "Lock table has reached pathological size:  %d\n", newCount);
  else
    fprintf(stderr, "Lock table has been reallocated:  %d\n", newCount);
  return count;
}

void ThreadAlarm::releaseSlot(int index) {
  AlarmSlot *s = slotAt(index);
  if (!s) return;
  lockMutex(&tableLock_);
  s->owner = 0;
  platform::mutexUnlock(&tableLock_);
}

void ThreadAlarm::arm(int index, unsigned ms, int socket) {
  AlarmSlot *s = slotAt(index);
  if (!s) return;
  lockMutex(&s->lock);
  MillisTime now = nowMillis();
  unsigned long total = now.millitm + static_cast<unsigned long>(ms);
  s->start = now;
  s->deadline.time = now.time + static_cast<time_t>(total / 1000);
  s->deadline.millitm = static_cast<unsigned short>(total % 1000);
  s->duration = ms;
  s->socket.store(socket, std::memory_order_release);
  platform::mutexUnlock(&s->lock);
}

void ThreadAlarm::disarm(int index) {
  AlarmSlot *s = slotAt(index);
  if (!s) return;
  lockMutex(&s->lock);
  s->deadline = MillisTime{0, 0};
  platform::mutexUnlock(&s->lock);
}

int ThreadAlarm::slotSocket(int index) {
  AlarmSlot *s = slotAt(index);
  return s ? s->socket.load(std::memory_order_acquire) : kAlarmNoSocket;
}

static long long millisBetween(const MillisTime &from, const MillisTime &to) {
  return static_cast<long long>(to.time - from.time) * 1000LL +
         (static_cast<long long>(to.millitm) - from.millitm);
}

unsigned ThreadAlarm::remainingMs(int index) {
  AlarmSlot *s = slotAt(index);
  if (!s) return 0;
  lockMutex(&s->lock);
  MillisTime now = nowMillis();
  long long left = 0;
  if (s->deadline.time != 0) left = static_cast<long long>(s->duration) - millisBetween(s->start, now);
  platform::mutexUnlock(&s->lock);
  return left > 0 ? static_cast<unsigned>(left) : 0;
}

void ThreadAlarm::watchdogPass() {
  lockMutex(&tableLock_);
  int count = slotCount_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    AlarmSlot *s = slotAt(i);
    lockMutex(&s->lock);
    if (s->deadline.time != 0) {
      // Read under the slot's lock: a time read before the pass reached the
      // slot could precede an arm made meanwhile, and that slot would look
      // like one whose clock was set back, and fire at once.
      MillisTime now = nowMillis();
      bool reached = s->deadline.time < now.time ||
                     (s->deadline.time == now.time && s->deadline.millitm <= now.millitm);
      // Compared without sign: a clock set back fires every armed slot.
      bool overdue = static_cast<unsigned long long>(millisBetween(s->start, now)) > s->duration;
      if (reached || overdue) {
        s->deadline = MillisTime{0, 0};
        int sock = s->socket.load(std::memory_order_relaxed);
        if (sock >= 0) {
          // Marked before the shutdown wakes the blocked call, so that the
          // woken owner sees that the alarm fired; the owner closes the
          // descriptor.
          s->socket.store(kAlarmSocketShut, std::memory_order_release);
          shutdown(sock, SHUT_RDWR);
        }
      }
    }
    platform::mutexUnlock(&s->lock);
  }
  platform::mutexUnlock(&tableLock_);
}

static void watchdogMain(void *arg) {
  ThreadAlarm *alarm = static_cast<ThreadAlarm *>(arg);
  for (;;) {
    alarm->watchdogPass();
    platform::sleepMs(1000);
  }
}

void ThreadAlarm::startWatchdog() {
  if (watchdogStarted_.load(std::memory_order_acquire)) return;
  lockMutex(&tableLock_);
  if (!watchdogStarted_.load(std::memory_order_relaxed)) {
    platform::ThreadHandle h = platform::startThread(watchdogMain, this, platform::kMinThreadStack);
    if (!h)
      perror("pthread_create/_beginthreadex of alarm thread failed");
    else
      platform::closeThread(h);
    // Set in either case: a failed start is not retried.
    watchdogStarted_.store(true, std::memory_order_release);
  }
  platform::mutexUnlock(&tableLock_);
}

ThreadAlarm *initThreadAlarm() {
  static ThreadAlarm *const instance = new ThreadAlarm;
  return instance;
}

ThreadAlarm *processAlarm() { return initThreadAlarm(); }

unsigned long alarmOwnerId() { return static_cast<unsigned long>(gettid()); }

// Made before main runs in every program that carries the socket code.
[[maybe_unused]] static ThreadAlarm *const madeAtStart = initThreadAlarm();
