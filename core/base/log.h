// Fatal exceptions, lock helpers that turn a broken lock into one, local
// time, system error texts, and two small holders for thread handles and
// sockets.
#pragma once

#include <cstdio>
#include <ctime>

#include "platform/sync.h"
#include "platform/thread.h"

// Building one formats "<class>:  <message>" and prints it with a time
// stamp on standard error, so the line is there even when nothing catches.
class ZorvikExceptionTop {
 public:
  ZorvikExceptionTop(const char *message, const char *className);
  const char *className() const { return className_; }
  const char *message() const { return message_; }

  char message_[256];
  char className_[64];
};

class ZorvikFatalException : public ZorvikExceptionTop {
 public:
  explicit ZorvikFatalException(const char *message)
      : ZorvikExceptionTop(message, "ZorvikFatalException") {}
};

// Formats the exception's message field ("%.32s:  %.100s", with
// " (%.100s)" for a detail) and prints it after "YYYY/MM/DD HH:MM ".
void formatException(ZorvikExceptionTop *e, const char *message, const char *detail);
void formatExceptionNumber(ZorvikExceptionTop *e, const char *message, long number);

// Take a lock, waiting as long as it is held. Only an error of the lock
// operation is retried, 100 ms apart; the 1000th failed call throws
// ZorvikFatalException. Release with the platform's unlock calls.
void lockMutex(PlatformMutex *m);
void writeLock(PlatformRwLock *l);
void readLock(PlatformRwLock *l);

// The operations behind the lock helpers. Tests replace them to inject
// failures without real pauses.
struct LockOps {
  int (*mutexLock)(PlatformMutex *);
  int (*rwLockWrite)(PlatformRwLock *);
  int (*rwLockRead)(PlatformRwLock *);
  void (*pause)(unsigned ms);
};
extern LockOps lockOps;
constexpr int kLockTries = 1000;
constexpr unsigned kLockRetryMs = 100;

// Broken-down local time of t (all fields); never the runtime's shared record.
struct tm *localtimeSafe(time_t t, struct tm *out);

// The system's message for an error number; the buffer is the calling
// thread's and is overwritten by its next call.
const char *errorText(int code);

// Prints "<text>: <system error text of errno>" on standard error.
void reportSystemError(const char *text);

// Holds the handle of a supervisor's current worker thread.
class LoopIteration {
 public:
  LoopIteration() = default;
  LoopIteration(const LoopIteration &) = delete;
  LoopIteration &operator=(const LoopIteration &) = delete;
  virtual ~LoopIteration();
  // Stores a new handle, giving up the one held before.
  void setHandle(platform::ThreadHandle handle);
  platform::ThreadHandle handle() const { return handle_; }

 private:
  platform::ThreadHandle handle_ = nullptr;
};

// Hands a listening socket to an accept thread.
struct SocketHolder {
  explicit SocketHolder(int s) : socket(s) {}
  int socket;
};

// Seconds and milliseconds of the wall clock.
struct MillisTime {
  time_t time;
  unsigned short millitm;
};
MillisTime nowMillis();
void printElapsed(const char *label, const MillisTime &start, const MillisTime &end, FILE *file);
void printElapsedMs(const MillisTime &start, const MillisTime &end);
