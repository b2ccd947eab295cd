// Supervisors with fake workers: a pass that ends is started again, a pass
// whose alive stamp goes stale is abandoned - left running - and replaced,
// one whose stamp is fresh is waited for, and a closed gate starts nothing.
#include <condition_variable>
#include <mutex>

#include "platform/supervisor.h"
#include "platform/sync.h"
#include "testutil.h"

using namespace platform;

// What the fake passes did, and a latch that holds them.
struct Probe {
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  int returned = 0;
  bool release = false;
  bool markAlive = false;
  std::vector<WorkerPass *> running;  // passes inside, in order of entry
  std::vector<bool> currentWhenReleased;

  // Waits for the condition; the limit only keeps a broken supervisor from
  // hanging the test.
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), pred);
  }
  void releaseAll() {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
    changed.notify_all();
  }
};

static void endingPass(WorkerPass &pass) {
  Probe *p = static_cast<Probe *>(pass.context());
  std::lock_guard<std::mutex> hold(p->lock);
  ++p->entered;
  ++p->returned;
  p->changed.notify_all();
}

static void holdingPass(WorkerPass &pass) {
  Probe *p = static_cast<Probe *>(pass.context());
  std::unique_lock<std::mutex> hold(p->lock);
  if (p->markAlive) pass.markAlive();
  ++p->entered;
  p->running.push_back(&pass);
  p->changed.notify_all();
  p->changed.wait(hold, [p] { return p->release; });
  p->currentWhenReleased.push_back(pass.isCurrent());
  ++p->returned;
  p->changed.notify_all();
}

// After stop: lets every pass that was started end, abandoned ones too.
static void endAll(Probe &probe, const Supervisor &supervisor) {
  probe.releaseAll();
  const int started = static_cast<int>(supervisor.passesStarted());
  EXPECT_TRUE(probe.waitUntil([&] { return probe.returned == started; }));
}

static SupervisorPlan plan(void (*pass)(WorkerPass &), Probe *probe, unsigned staleSeconds) {
  SupervisorPlan plan;
  plan.pass = pass;
  plan.context = probe;
  plan.index = 3;
  plan.sliceMs = 20;
  plan.staleSeconds = staleSeconds;
  plan.nextPauseMs = 1;
  return plan;
}

TEST(Supervisor, StartsAnEndedWorkerAgain) {
  Probe probe;
  // A pass that never marks itself alive is stale at the end of its first
  // slice; a long slice lets these passes end first on a loaded machine
  // (the wait ends as soon as the pass does).
  SupervisorPlan ending = plan(endingPass, &probe, 3600);
  ending.sliceMs = 10000;
  Supervisor supervisor(ending);
  ASSERT_TRUE(supervisor.start(0));
  EXPECT_TRUE(probe.waitUntil([&] { return probe.entered >= 3; }));
  supervisor.stop();
  EXPECT_EQ(supervisor.passesAbandoned(), 0u);
  endAll(probe, supervisor);
}

TEST(Supervisor, AbandonsAStaleWorkerWithoutStoppingIt) {
  Probe probe;  // the passes never mark themselves alive
  Supervisor supervisor(plan(holdingPass, &probe, 3600));
  ASSERT_TRUE(supervisor.start(0));
  ASSERT_TRUE(probe.waitUntil([&] { return probe.entered >= 2; }));
  {
    std::lock_guard<std::mutex> hold(probe.lock);
    EXPECT_EQ(probe.returned, 0);  // the first pass still runs beside the second
    EXPECT_FALSE(probe.running[0]->isCurrent());
    EXPECT_EQ(probe.running[0]->index(), 3);
  }
  EXPECT_GE(supervisor.passesAbandoned(), 1u);
  supervisor.stop();
  endAll(probe, supervisor);
}

TEST(Supervisor, WaitsForAWorkerWhoseStampIsFresh) {
  Probe probe;
  probe.markAlive = true;
  // The stamp is 0 until the pass marks it: the first slice must outlast
  // the pass's start on a loaded machine.
  SupervisorPlan fresh = plan(holdingPass, &probe, 3600);
  fresh.sliceMs = 250;
  Supervisor supervisor(fresh);
  ASSERT_TRUE(supervisor.start(0));
  ASSERT_TRUE(probe.waitUntil([&] { return probe.entered == 1; }));
  while (supervisor.slicesTimedOut() < 5) sleepMs(5);
  EXPECT_EQ(supervisor.passesStarted(), 1u);
  EXPECT_EQ(supervisor.passesAbandoned(), 0u);
  probe.releaseAll();
  // Released, the pass ends and the next one starts.
  EXPECT_TRUE(probe.waitUntil([&] { return probe.entered >= 2; }));
  supervisor.stop();
  endAll(probe, supervisor);
  EXPECT_TRUE(probe.currentWhenReleased[0]);
}

// One pass at a time: a stale pass is told to end after its item and waited
// for; only once it has ended does the next one start.
TEST(Supervisor, OneAtATimeWaitsForAStaleWorker) {
  Probe probe;  // the passes never mark themselves alive
  SupervisorPlan p = plan(holdingPass, &probe, 0);
  p.oneAtATime = true;
  Supervisor supervisor(p);
  ASSERT_TRUE(supervisor.start(0));
  ASSERT_TRUE(probe.waitUntil([&] { return probe.entered == 1; }));
  for (int i = 0; i < 12000 && supervisor.passesAbandoned() == 0; ++i) sleepMs(5);
  ASSERT_EQ(supervisor.passesAbandoned(), 1u);
  const unsigned long slices = supervisor.slicesTimedOut();
  for (int i = 0; i < 12000 && supervisor.slicesTimedOut() < slices + 5; ++i) sleepMs(5);
  EXPECT_EQ(supervisor.passesStarted(), 1u);
  {
    std::lock_guard<std::mutex> hold(probe.lock);
    EXPECT_EQ(probe.entered, 1);
    EXPECT_FALSE(probe.running[0]->isCurrent());
  }
  probe.releaseAll();
  EXPECT_TRUE(probe.waitUntil([&] { return probe.entered >= 2; }));
  supervisor.stop();
  endAll(probe, supervisor);
  EXPECT_FALSE(probe.currentWhenReleased[0]);
  for (int i = 0; i < 12000 && supervisor.passesEnded() < supervisor.passesStarted(); ++i) sleepMs(5);
  EXPECT_EQ(supervisor.passesEnded(), supervisor.passesStarted());
}

static std::atomic<int> gateTests;
static std::atomic<bool> gateOpen;
static bool gate(void *) {
  ++gateTests;
  return gateOpen;
}

TEST(Supervisor, StartsNothingWhileItsGateIsClosed) {
  Probe probe;
  SupervisorPlan p = plan(endingPass, &probe, 3600);
  p.mayStart = gate;
  p.gatePauseMs = 1;
  gateTests = 0;
  gateOpen = false;
  Supervisor supervisor(p);
  ASSERT_TRUE(supervisor.start(0));
  while (gateTests < 5) sleepMs(5);
  EXPECT_EQ(supervisor.passesStarted(), 0u);
  gateOpen = true;
  EXPECT_TRUE(probe.waitUntil([&] { return probe.entered >= 1; }));
  supervisor.stop();
  endAll(probe, supervisor);
}
