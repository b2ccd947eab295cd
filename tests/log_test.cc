/*
 * Tests the logging and error helpers of core/base/log.h through what they visibly produce. These
 * are exception text and the timestamped line on stderr, lock calls retried through the
 * replaceable lockOps table, local time conversion, system error text, thread handle holding and
 * elapsed time printing. The lock tests replace the table's entries with fakes that act only on
 * the test's own mutex and read-write lock. Every other lock keeps its real behaviour, and the
 * fixture restores the saved table after each test. Stderr is captured around each call that logs,
 * so the output can be matched or thrown away.
 */
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "testutil.h"

// Each case gives a message, class name and optional detail, plus the expected message field. The
// field is the class name, a colon, two spaces and the message, with any detail in parentheses. A
// 40-character class name is cut to 32 characters and a 150-character message to 100.
TEST(Exception, LineFormat) {
  struct Case {
    std::string message, className, detail;
    std::string wantField;
  } cases[] = {
      {"Cannot set mutex lock", "ZorvikFatalException", "",
       "ZorvikFatalException:  Cannot set mutex lock"},
      {std::string(150, 'm'), "Short", "", "Short:  " + std::string(100, 'm')},
      {"msg", std::string(40, 'C'), "", std::string(32, 'C') + ":  msg"},
      {"msg", "K", "the detail", "K:  msg (the detail)"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    ZorvikExceptionTop e(c.message.c_str(), c.className.c_str());
    // Only a case with a detail goes through formatException, which rebuilds the field that the
    // constructor made.
    if (!c.detail.empty()) formatException(&e, c.message.c_str(), c.detail.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(e.message()), c.wantField);
    // The search starts at size-2, which skips the newline ending the output, so it finds the
    // break before the last line. With no earlier break, the whole output is that line.
    std::string lastLine = err.substr(err.rfind('\n', err.size() - 2) == std::string::npos
                                          ? 0
                                          : err.rfind('\n', err.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(lastLine, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d (.*)\n)")))
        << lastLine;
    // The timestamp "YYYY/MM/DD HH:MM " is 4+1+2+1+2+1+2+1+2+1 = 17 characters. Whatever follows
    // it must be the message field and its newline.
    EXPECT_EQ(lastLine.substr(17), c.wantField + "\n");
  }
}

// className keeps the first 63 of the 100 characters, while the message field uses only 32 of
// them, as in LineFormat.
TEST(Exception, ClassNameKeeps63Characters) {
  std::string longName(100, 'N');
  testing::internal::CaptureStderr();
  ZorvikExceptionTop e("m", longName.c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(e.className()), std::string(63, 'N'));
  testing::internal::CaptureStderr();
  // formatExceptionNumber puts the number in the parentheses where formatException puts a detail,
  // giving "count (42)".
  formatExceptionNumber(&e, "count", 42);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(e.message()), std::string(32, 'N') + ":  count (42)");
}

// Injected lock operations: fail a given number of times on the test's own
// lock, and count the pauses instead of sleeping.
static PlatformMutex testMutex = PLATFORM_MUTEX_INITIALIZER;
static PlatformRwLock testRwLock = PLATFORM_RWLOCK_INITIALIZER;
// Failures still to report. Each test sets this itself, since SetUp does not reset it.
static int failuresLeft;
static int lockCalls;
static int pauses;
static unsigned pauseTotalMs;

// Fails with EINVAL while failures remain, then takes the real lock. Any other mutex goes straight
// to the real call and is not counted.
static int fakeMutexLock(PlatformMutex *m) {
  if (m != &testMutex) return platform::mutexLock(m);
  ++lockCalls;
  if (failuresLeft > 0) {
    --failuresLeft;
    return EINVAL;
  }
  return platform::mutexLock(m);
}
// Does the same for read-write locks with EAGAIN. SetUp installs it for both read and write, so
// both kinds are counted in lockCalls.
static int fakeRwLock(PlatformRwLock *l) {
  if (l != &testRwLock) return platform::rwLockWrite(l);
  ++lockCalls;
  if (failuresLeft > 0) {
    --failuresLeft;
    return EAGAIN;
  }
  return platform::rwLockWrite(l);
}
// Records each pause and its length instead of sleeping, so a thousand retries cost no time.
static void fakePause(unsigned ms) {
  ++pauses;
  pauseTotalMs += ms;
}

class LockRetry : public testing::Test {
 protected:
  // Saves the whole table for TearDown and zeroes the counters, so no calls carry over from one
  // test to the next.
  void SetUp() override {
    saved_ = lockOps;
    lockOps.mutexLock = fakeMutexLock;
    lockOps.rwLockWrite = fakeRwLock;
    lockOps.rwLockRead = fakeRwLock;
    lockOps.pause = fakePause;
    lockCalls = pauses = 0;
    pauseTotalMs = 0;
  }
  void TearDown() override { lockOps = saved_; }
  LockOps saved_;
};

// The expected counts give the limit: 1000 attempts with a 100 ms pause between each pair (999
// pauses), then the fatal exception. Its message also reaches stderr as a timestamped line.
TEST_F(LockRetry, ALockThatAlwaysFailsEndsInAFatalException) {
  failuresLeft = 1000000;
  testing::internal::CaptureStderr();
  bool thrown = false;
  try {
    lockMutex(&testMutex);
  } catch (const ZorvikFatalException &e) {
    thrown = true;
    EXPECT_STREQ(e.className(), "ZorvikFatalException");
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(lockCalls, 1000);
  EXPECT_EQ(pauses, 999);
  EXPECT_EQ(pauseTotalMs, 999u * 100u);
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d ZorvikFatalException:  Cannot set mutex lock\n)")))
      << err;
}

// With 999 failures, the 1000th and last attempt succeeds, so no exception is thrown. The lock is
// then really held and must be released.
TEST_F(LockRetry, FailuresBelowTheLimitAreRetried) {
  failuresLeft = 999;
  lockMutex(&testMutex);
  platform::mutexUnlock(&testMutex);
  EXPECT_EQ(lockCalls, 1000);
  EXPECT_EQ(pauses, 999);
}

// Read and write locks report their own texts. After the loop, three failures and a success leave
// the write lock held, so it is released.
TEST_F(LockRetry, ReadAndWriteLocksHaveTheirOwnMessages) {
  struct Case {
    void (*take)(PlatformRwLock *);
    const char *message;
  } cases[] = {{writeLock, "Cannot set write lock"}, {readLock, "Cannot set read lock"}};
  for (const auto &c : cases) {
    failuresLeft = 1000000;
    testing::internal::CaptureStderr();
    try {
      c.take(&testRwLock);
      ADD_FAILURE() << "no exception";
    } catch (const ZorvikFatalException &e) {
      EXPECT_EQ(std::string(e.message()), std::string("ZorvikFatalException:  ") + c.message);
    }
    testing::internal::GetCapturedStderr();
  }
  failuresLeft = 3;
  writeLock(&testRwLock);
  platform::rwUnlock(&testRwLock);
}

// A lock held by another thread makes the real lock call block rather than fail. The wait
// therefore costs one call and no pause, however long it lasts.
TEST_F(LockRetry, AContendedLockIsWaitedForNotCounted) {
  failuresLeft = 0;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    platform::mutexLock(&testMutex);
    held = true;
    platform::sleepMs(200);
    platform::mutexUnlock(&testMutex);
  });
  while (!held) platform::sleepMs(1);
  lockMutex(&testMutex);  // blocks until the holder lets go
  platform::mutexUnlock(&testMutex);
  holder.join();
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(lockCalls, 1);
}

// Both records are converted back with mktime, and their days of the year are compared. This shows
// localtimeSafe fills the caller's record as localtime_r does.
TEST(Time, LocaltimeSafeFillsTheCallersRecord) {
  time_t t = 1765700000;
  struct tm a, b;
  localtimeSafe(t, &a);
  localtime_r(&t, &b);
  EXPECT_EQ(mktime(&a), mktime(&b));
  EXPECT_EQ(a.tm_yday, b.tm_yday);
}

// errorText gives strerror's text. reportSystemError appends ": " and the text for the current
// errno.
TEST(SystemError, TextAndReport) {
  EXPECT_STREQ(errorText(ENOENT), strerror(ENOENT));
  errno = ENOSPC;
  testing::internal::CaptureStderr();
  reportSystemError("ReadTxt: Malloc returned NULL");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("ReadTxt: Malloc returned NULL: ") + strerror(ENOSPC) + "\n");
}

static void nothing(void *) {}

// A default LoopIteration holds a null handle and closes nothing when destroyed. setHandle
// replaces the held handle with the new one.
TEST(LoopIteration, HoldsAndReplacesHandles) {
  { LoopIteration empty; }  // nothing to close
  LoopIteration it;
  EXPECT_EQ(it.handle(), nullptr);
  platform::ThreadHandle a = platform::startThread(nothing, nullptr, 0);
  it.setHandle(a);
  EXPECT_EQ(it.handle(), a);
  EXPECT_TRUE(platform::waitThread(it.handle(), 10000));
  platform::ThreadHandle b = platform::startThread(nothing, nullptr, 0);
  it.setHandle(b);  // gives up a
  EXPECT_EQ(it.handle(), b);
}

// Reading each MillisTime as seconds and milliseconds, 102.050 minus 100.900 is 1150 ms. An empty
// line follows the printed line.
TEST(Elapsed, Format) {
  MillisTime start{100, 900}, end{102, 50};
  TempDir dir;
  FILE *f = fopen((dir / "t.txt").c_str(), "w");
  printElapsed("scrub", start, end, f);
  fclose(f);
  EXPECT_EQ(getFile(dir / "t.txt"), "scrub : 1150ms\n\n");
}
