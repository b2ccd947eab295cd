/*
 * Builds and prints the fatal exception, takes locks through the replaceable lockOps table, and
 * provides system error texts, the worker thread handle holder and millisecond wall-clock timing.
 * A lock helper retries a failing operation with pauses and throws ZorvikFatalException after
 * kLockTries failures; that exception prints its line at once, with a time stamp from
 * localtimeSafe.
 */
#include "core/base/log.h"

#include <cerrno>
#include <cstring>
#include <sys/time.h>

#include "platform/syserr.h"

LockOps lockOps = {platform::mutexLock, platform::rwLockWrite, platform::rwLockRead,
                   platform::sleepMs};

ZorvikExceptionTop::ZorvikExceptionTop(const char *message, const char *className) {
  // At most 63 characters and the NUL fit the field.
  snprintf(className_, sizeof className_, "%s", className ? className : "");
  formatException(this, message, nullptr);
}

// The precisions cap the text at 32 + 3 + 100 + 2 + 100 + 1 = 238 characters, so it always fits
// the 256-byte field.
void formatException(ZorvikExceptionTop *e, const char *message, const char *detail) {
  if (!message) message = "";
  if (detail)
    snprintf(e->message_, sizeof e->message_, "%.32s:  %.100s (%.100s)", e->className_, message,
             detail);
  else
    snprintf(e->message_, sizeof e->message_, "%.32s:  %.100s", e->className_, message);
  struct tm tmv;
  char stamp[32];
  // If localtime_r fails, localtimeSafe hands back a zeroed record, so a stamp is still printed.
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M", localtimeSafe(time(nullptr), &tmv));
  fprintf(stderr, "%s %s\n", stamp, e->message_);
}

void formatExceptionNumber(ZorvikExceptionTop *e, const char *message, long number) {
  char detail[32];
  snprintf(detail, sizeof detail, "%ld", number);
  formatException(e, message, detail);
}

template <class Lock>
static void takeLock(int (*op)(Lock *), Lock *lock, const char *message) {
  // The count starts at 1, so failures 1 to 999 each pause 100 ms and the 1000th throws without
  // pausing.
  for (int failures = 1;; ++failures) {
    if (op(lock) == 0) return;
    if (failures >= kLockTries) throw ZorvikFatalException(message);
    lockOps.pause(kLockRetryMs);
  }
}

void lockMutex(PlatformMutex *m) { takeLock(lockOps.mutexLock, m, "Cannot set mutex lock"); }
void writeLock(PlatformRwLock *l) { takeLock(lockOps.rwLockWrite, l, "Cannot set write lock"); }
void readLock(PlatformRwLock *l) { takeLock(lockOps.rwLockRead, l, "Cannot set read lock"); }

// localtime_r keeps its result in the caller's record, so no lock is needed;
// that also lets the exception's own time stamp work when locks fail.
struct tm *localtimeSafe(time_t t, struct tm *out) {
  if (!localtime_r(&t, out)) memset(out, 0, sizeof *out);
  return out;
}

const char *errorText(int code) {
  static thread_local char buf[1024];
  return platform::systemErrorText(code, buf, sizeof buf);
}

void reportSystemError(const char *text) {
  // errno is copied before any call that could change it.
  int err = errno;
  fprintf(stderr, "%s: %s\n", text, errorText(err));
}

LoopIteration::~LoopIteration() { platform::closeThread(handle_); }

void LoopIteration::setHandle(platform::ThreadHandle handle) {
  // Passing the handle already held keeps it open rather than closing it.
  if (handle_ && handle_ != handle) platform::closeThread(handle_);
  handle_ = handle;
}

MillisTime nowMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return MillisTime{tv.tv_sec, static_cast<unsigned short>(tv.tv_usec / 1000)};
}

static long elapsedMs(const MillisTime &start, const MillisTime &end) {
  // The millisecond parts are widened to long so their difference can be negative: {10 s, 900} to
  // {11 s, 100} gives 1000 − 800 = 200 ms.
  return static_cast<long>(end.time - start.time) * 1000L + (static_cast<long>(end.millitm) - start.millitm);
}

void printElapsed(const char *label, const MillisTime &start, const MillisTime &end, FILE *file) {
  fprintf(file, "%s : %ldms\n\n", label, elapsedMs(start, end));
  fflush(file);
}

void printElapsedMs(const MillisTime &start, const MillisTime &end) {
  printf("%ldms\n\n", elapsedMs(start, end));
  fflush(stdout);
}
