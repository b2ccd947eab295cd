// Socket alarms: a bound on every blocking socket step (sends, receives, TLS
// handshakes and reads). A thread arms its slot with a number of
// milliseconds and the socket it is about to block on; a watchdog thread
// looks at all slots once a second and, when a slot's time has run out,
// shuts that socket down in both directions, so that the blocked call
// returns with an error, and marks the slot (socket -2).
//
// The watchdog never closes a descriptor: a closed number may already have
// been handed to another thread. The owner closes its socket, once, after
// it disarmed the slot; slotSocket() == -2 tells it that the socket is
// already shut down.
//
// One ThreadAlarm exists per process (processAlarm()); it is created during
// static initialisation and never destroyed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/log.h"
#include "platform/sync.h"

// Slot socket values besides a descriptor.
constexpr int kAlarmNoSocket = -1;
constexpr int kAlarmSocketShut = -2;

// One per alarm user. A stamp with 0 seconds counts as unset.
struct AlarmSlot {
  MillisTime start;
  MillisTime deadline;
  uint32_t duration;
  unsigned long owner;  // the owning thread's identifier; 0: free
  PlatformMutex lock;   // guards start, deadline, duration and socket writes
  std::atomic<int> socket;
};

class ThreadAlarm {
 public:
  static constexpr int kSlotStep = 16;
  // Above this count a growth is reported as pathological.
  static constexpr int kSaneSlotCount = 160;

  ThreadAlarm();
  ThreadAlarm(const ThreadAlarm &) = delete;
  ThreadAlarm &operator=(const ThreadAlarm &) = delete;
  virtual ~ThreadAlarm();

  // The first free slot, or the first slot of 16 new ones. owner is the
  // caller's thread identifier (never 0).
  int acquireSlot(unsigned long owner);
  // Frees the slot; callers disarm first.
  void releaseSlot(int index);
  // Starts the slot's time and records the socket (-1: nothing to shut).
  void arm(int index, unsigned ms, int socket);
  // Clears the deadline; the socket field keeps its value.
  void disarm(int index);
  // The slot's socket: -2 after the watchdog shut it down; -1 for an index
  // outside the table.
  int slotSocket(int index);
  // Milliseconds left; 0 when not armed, past, or outside the table.
  unsigned remainingMs(int index);
  // Starts the watchdog thread once; later calls do nothing.
  void startWatchdog();

  int slotCount() const { return slotCount_.load(std::memory_order_acquire); }
  // One pass of the watchdog over all slots (the thread runs it every second).
  void watchdogPass();

 private:
  // Slots live in chunks of 16 that never move, so an owner's slot and its
  // lock stay where they are while the table grows.
  struct Chunk {
    AlarmSlot slots[kSlotStep];
    std::atomic<Chunk *> next{nullptr};
  };
  AlarmSlot *slotAt(int index);
  Chunk *newChunk();

  std::atomic<int> slotCount_{0};
  Chunk *first_ = nullptr;
  Chunk *last_ = nullptr;
  PlatformMutex tableLock_ = PLATFORM_MUTEX_INITIALIZER;
  std::atomic<bool> watchdogStarted_{false};
};

// Creates the process-wide instance (once) and returns it.
ThreadAlarm *initThreadAlarm();
// The process-wide instance.
ThreadAlarm *processAlarm();
// The calling thread's identifier as an alarm owner.
unsigned long alarmOwnerId();
