#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "core/link/alarm.h"
#include "platform/thread.h"
#include "testutil.h"

static int taskCount() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The thread count once threads that are ending have gone.
static int settledTaskCount() {
  int count = taskCount();
  for (int i = 0; i < 40; ++i) {
    platform::sleepMs(50);
    int again = taskCount();
    if (again == count) break;
    count = again;
  }
  return count;
}

// Kept first: it counts this process's threads.
TEST(ThreadAlarmWatchdog, SecondStartAddsNoThread) {
  // A first thread of our own, so that helper threads a runtime makes on
  // the first thread start (a sanitizer's) are there before counting.
  platform::ThreadHandle warm = platform::startThread([](void *) {}, nullptr, 0);
  ASSERT_TRUE(platform::waitThread(warm, 10000));
  platform::closeThread(warm);
  // The watchdog runs for good, so its instance is never destroyed.
  static ThreadAlarm *alarm = new ThreadAlarm;
  int before = settledTaskCount();
  alarm->startWatchdog();
  int afterFirst = taskCount();
  alarm->startWatchdog();
  alarm->startWatchdog();
  EXPECT_EQ(afterFirst, before + 1);
  EXPECT_EQ(taskCount(), afterFirst);
}

TEST(ThreadAlarmTable, GrowthAndItsMessages) {
  struct Row {
    int owners;
    int lastIndex;
    const char *message;  // printed by the last acquisition
  } rows[] = {
      {16, 15, ""},
      {17, 16, "Lock table has been reallocated:  32\n"},
      {145, 144, "Lock table has been reallocated:  160\n"},
      {161, 160, "Lock table has reached pathological size:  176\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.owners);
    ThreadAlarm alarm;
    testing::internal::CaptureStderr();
    for (int i = 1; i < row.owners; ++i) ASSERT_EQ(alarm.acquireSlot(1000 + i), i - 1);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(alarm.acquireSlot(1), row.lastIndex);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
  }
}

TEST(ThreadAlarmTable, ReleasedSlotIsGivenOutAgain) {
  ThreadAlarm alarm;
  EXPECT_EQ(alarm.acquireSlot(11), 0);
  EXPECT_EQ(alarm.acquireSlot(12), 1);
  EXPECT_EQ(alarm.acquireSlot(13), 2);
  alarm.releaseSlot(1);
  EXPECT_EQ(alarm.acquireSlot(14), 1);
  EXPECT_EQ(alarm.acquireSlot(15), 3);
}

TEST(ThreadAlarmTable, IndexOutsideTheTableIsIgnored) {
  ThreadAlarm alarm;
  for (int index : {-1, ThreadAlarm::kSlotStep, 1000}) {
    SCOPED_TRACE(index);
    alarm.arm(index, 0, 5);
    alarm.disarm(index);
    alarm.releaseSlot(index);
    EXPECT_EQ(alarm.slotSocket(index), kAlarmNoSocket);
    EXPECT_EQ(alarm.remainingMs(index), 0u);
  }
  alarm.watchdogPass();
  EXPECT_EQ(alarm.slotCount(), ThreadAlarm::kSlotStep);
}

TEST(ThreadAlarmTable, RemainingTime) {
  ThreadAlarm alarm;
  int slot = alarm.acquireSlot(1);
  EXPECT_EQ(alarm.remainingMs(slot), 0u);
  alarm.arm(slot, 60000, -1);
  platform::sleepMs(300);
  unsigned left = alarm.remainingMs(slot);
  EXPECT_LE(left, 59700u);
  EXPECT_GT(left, 50000u);
  alarm.disarm(slot);
  EXPECT_EQ(alarm.remainingMs(slot), 0u);
}

// Owners keep using their slots (and locks) while others grow the table and
// the watchdog passes over it.
TEST(ThreadAlarmTable, SlotsInUseSurviveGrowth) {
  ThreadAlarm alarm;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  struct Owner {
    ThreadAlarm *alarm;
    int fd;
    int slot;
    int stillArmed;
  } owner = {&alarm, fds[0], alarm.acquireSlot(7), 0};
  auto work = [](void *p) {
    Owner *o = static_cast<Owner *>(p);
    for (int i = 0; i < 2000; ++i) {
      o->alarm->arm(o->slot, 60000, o->fd);
      if (o->alarm->remainingMs(o->slot) > 0 && o->alarm->slotSocket(o->slot) == o->fd) ++o->stillArmed;
      o->alarm->disarm(o->slot);
    }
  };
  auto passes = [](void *p) {
    for (int i = 0; i < 200; ++i) static_cast<ThreadAlarm *>(p)->watchdogPass();
  };
  platform::ThreadHandle a = platform::startThread(work, &owner, 0);
  platform::ThreadHandle b = platform::startThread(passes, &alarm, 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i) alarm.acquireSlot(100 + i);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(platform::waitThread(a, 60000));
  ASSERT_TRUE(platform::waitThread(b, 60000));
  platform::closeThread(a);
  platform::closeThread(b);
  EXPECT_EQ(owner.stillArmed, 2000);
  EXPECT_EQ(alarm.slotSocket(owner.slot), fds[0]);
  EXPECT_EQ(alarm.slotCount(), 208);
  close(fds[0]);
  close(fds[1]);
}

static bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// 1: the socket was shut down (reads end at once); 0: it still waits for data.
static int isShutDown(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 ? 1 : (n < 0 && errno == EAGAIN ? 0 : -1);
}

// A slot armed while a pass is under way is not mistaken for one whose
// clock was set back: a long alarm never fires early. A large table makes
// each pass long, and the owner's slot is the last one it reaches.
TEST(ThreadAlarmWatchdog, ArmingDuringAPassNeverFiresEarly) {
  ThreadAlarm alarm;
  testing::internal::CaptureStderr();
  for (int i = 1; i < 1600; ++i) alarm.acquireSlot(1000 + i);
  testing::internal::GetCapturedStderr();
  int slot = alarm.acquireSlot(9);
  ASSERT_EQ(slot, 1599);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  struct Shared {
    ThreadAlarm *alarm;
    std::atomic<int> passes{0};
    std::atomic<bool> done{false};
  } shared;
  shared.alarm = &alarm;
  platform::ThreadHandle watchdog = platform::startThread(
      [](void *p) {
        Shared *s = static_cast<Shared *>(p);
        while (!s->done.load() && s->passes.load() < 1000000) {
          s->alarm->watchdogPass();
          s->passes.fetch_add(1);
        }
      },
      &shared, 0);
  for (long i = 0; shared.passes.load() < 2000 && i < 100000000L; ++i) {
    alarm.arm(slot, 60000, fds[0]);
    alarm.disarm(slot);
  }
  shared.done.store(true);
  ASSERT_TRUE(platform::waitThread(watchdog, 60000));
  platform::closeThread(watchdog);
  // A firing shuts the socket down for good.
  EXPECT_EQ(isShutDown(fds[0]), 0);
  EXPECT_EQ(alarm.slotSocket(slot), fds[0]);
  close(fds[0]);
  close(fds[1]);
}

// One watchdog pass: which armed slots fire, and what firing does.
TEST(ThreadAlarmWatchdog, OnePassFiresExpiredSlotsOnly) {
  struct Row {
    const char *what;
    unsigned ms;
    bool withSocket;
    bool disarmBeforePass;
    bool fires;
  } rows[] = {
      {"armed for 0 ms", 0, true, false, true},
      {"disarmed before the pass", 0, true, true, false},
      {"time left", 60000, true, false, false},
      {"armed without socket", 0, false, false, true},
  };
  ThreadAlarm alarm;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int slot = alarm.acquireSlot(42);
    int armedWith = row.withSocket ? fds[0] : kAlarmNoSocket;
    alarm.arm(slot, row.ms, armedWith);
    if (row.disarmBeforePass) alarm.disarm(slot);
    alarm.watchdogPass();
    // A slot that fired or was disarmed is idle.
    if (row.fires || row.disarmBeforePass) {
      EXPECT_EQ(alarm.remainingMs(slot), 0u);
    } else {
      EXPECT_GT(alarm.remainingMs(slot), 0u);
    }
    if (row.fires && row.withSocket) {
      EXPECT_EQ(alarm.slotSocket(slot), kAlarmSocketShut);
      EXPECT_EQ(isShutDown(fds[0]), 1);
      // The watchdog never closes: the descriptor is the owner's to close.
      EXPECT_TRUE(isOpen(fds[0]));
      alarm.disarm(slot);
      EXPECT_EQ(alarm.slotSocket(slot), kAlarmSocketShut);
      alarm.arm(slot, 60000, fds[0]);
      EXPECT_EQ(alarm.slotSocket(slot), fds[0]);
    } else {
      EXPECT_EQ(alarm.slotSocket(slot), armedWith);
      EXPECT_EQ(isShutDown(fds[0]), 0);
    }
    alarm.disarm(slot);
    alarm.releaseSlot(slot);
    close(fds[0]);
    close(fds[1]);
  }
}

struct BlockedReader {
  int fd;
  ssize_t result;
};

// The process's watchdog wakes a thread blocked in recv; a disarmed alarm
// on another socket never fires.
TEST(ThreadAlarmWatchdog, WakesBlockedReceiveAndSparesDisarmedSlot) {
  ThreadAlarm *alarm = processAlarm();
  alarm->startWatchdog();
  int blocked[2], spared[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, blocked), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, spared), 0);
  int blockedSlot = alarm->acquireSlot(alarmOwnerId());
  int sparedSlot = alarm->acquireSlot(alarmOwnerId());

  BlockedReader reader = {blocked[0], -2};
  alarm->arm(sparedSlot, 1000, spared[0]);
  alarm->disarm(sparedSlot);
  alarm->arm(blockedSlot, 1000, blocked[0]);
  platform::ThreadHandle h = platform::startThread(
      [](void *p) {
        BlockedReader *r = static_cast<BlockedReader *>(p);
        char c;
        r->result = recv(r->fd, &c, 1, 0);
      },
      &reader, 0);
  ASSERT_NE(h, nullptr);
  // Fires between 1 and about 2 seconds after arming.
  bool woke = platform::waitThread(h, 3500);
  if (!woke) shutdown(blocked[0], SHUT_RDWR);  // never leave the thread behind
  ASSERT_TRUE(platform::waitThread(h, 5000));
  platform::closeThread(h);
  EXPECT_TRUE(woke);
  EXPECT_EQ(reader.result, 0);
  EXPECT_EQ(alarm->slotSocket(blockedSlot), kAlarmSocketShut);
  EXPECT_TRUE(isOpen(blocked[0]));

  // Past the disarmed slot's time and at least one more pass.
  platform::sleepMs(1500);
  EXPECT_EQ(alarm->slotSocket(sparedSlot), spared[0]);
  EXPECT_EQ(isShutDown(spared[0]), 0);

  alarm->disarm(blockedSlot);
  alarm->releaseSlot(blockedSlot);
  alarm->releaseSlot(sparedSlot);
  for (int fd : {blocked[0], blocked[1], spared[0], spared[1]}) close(fd);
}
