// Supervisors: a thread that keeps one worker going for the life of the
// process. The worker runs in passes, one thread per pass. When a pass ends
// the supervisor starts the next one; when, at the end of a wait slice, the
// pass's alive stamp is older than the limit, the supervisor abandons the
// pass - it is not stopped, only no longer waited for - and starts a new
// one. An abandoned pass finds out through isCurrent() and ends by itself
// after the item in hand; until then the old and the new pass run side by
// side. A plan with oneAtATime never has two passes at once: the stale pass
// is told to end after its item and waited for before the next one starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>

#include "platform/thread.h"

namespace platform {

class WorkerPass;

struct SupervisorPlan {
  void (*pass)(WorkerPass &pass) = nullptr;  // one pass of the worker
  void *context = nullptr;                   // handed to every pass
  int index = 0;                             // worker index, handed to every pass
  size_t passStack = 0;                      // stack of a pass thread (the thread layer's floor applies)
  unsigned firstPauseMs = 0;                 // before anything else
  unsigned sliceMs = 0;                      // one wait for the pass
  unsigned staleSeconds = 0;                 // a stamp older than this, at a slice's end, abandons the pass
  unsigned nextPauseMs = 0;                  // after a pass ended or was abandoned
  bool (*mayStart)(void *context) = nullptr; // null: always; otherwise tested before each pass
  unsigned gatePauseMs = 0;                  // between two tests of mayStart
  // A stale pass stops being current and is waited for: for workers whose
  // item a second pass would take again while the first still has it.
  bool oneAtATime = false;
};

// What the supervisor shares with every pass it starts.
struct SupervisedWork {
  std::atomic<time_t> aliveStamp{0};          // seconds; set to 0 before each pass starts
  std::atomic<unsigned long> currentPass{0};  // number of the pass started last
  std::atomic<unsigned long> ended{0};        // passes whose function has returned
  void *context = nullptr;
  int index = 0;
};

// One pass, as its thread sees it.
class WorkerPass {
 public:
  WorkerPass(std::shared_ptr<SupervisedWork> work, unsigned long number, void (*fn)(WorkerPass &))
      : work_(std::move(work)), number_(number), fn_(fn) {}
  int index() const { return work_->index; }
  void *context() const { return work_->context; }
  // Sets the alive stamp to now: an item was finished.
  void markAlive() { work_->aliveStamp = time(nullptr); }
  // false once the supervisor has started another pass (or stopped).
  bool isCurrent() const { return work_->currentPass == number_; }

 private:
  friend class Supervisor;
  std::shared_ptr<SupervisedWork> work_;
  unsigned long number_;
  void (*fn_)(WorkerPass &);
};

class Supervisor {
 public:
  explicit Supervisor(const SupervisorPlan &plan);
  Supervisor(const Supervisor &) = delete;
  Supervisor &operator=(const Supervisor &) = delete;
  ~Supervisor();

  // Starts the supervisor's thread; false when it cannot be created. In the
  // service a supervisor is started once and never stopped.
  bool start(size_t stackSize);
  // Ends the supervisor at its next pause or slice end and waits for that.
  // Passes are not stopped: they stop being current and end by themselves.
  void stop();

  unsigned long passesStarted() const { return started_; }
  // Passes that have returned, abandoned ones included (they may end after
  // the supervisor).
  unsigned long passesEnded() const { return work_->ended; }
  unsigned long passesAbandoned() const { return abandoned_; }
  unsigned long slicesTimedOut() const { return slices_; }

 private:
  static void threadMain(void *self);
  static void passMain(void *pass);
  void run();
  void superviseOnePass();
  bool pause(unsigned ms);  // false when stopping

  SupervisorPlan plan_;
  std::shared_ptr<SupervisedWork> work_;
  ThreadHandle thread_ = nullptr;
  unsigned long passNumber_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned long> started_{0}, abandoned_{0}, slices_{0};
  struct Waker;
  std::unique_ptr<Waker> waker_;
};

}  // namespace platform
