#include "platform/supervisor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// Lets stop() cut a pause short.
struct Supervisor::Waker {
  std::mutex lock;
  std::condition_variable wake;
};

Supervisor::Supervisor(const SupervisorPlan &plan)
    : plan_(plan), work_(std::make_shared<SupervisedWork>()), waker_(new Waker) {
  work_->context = plan.context;
  work_->index = plan.index;
}

Supervisor::~Supervisor() { stop(); }

bool Supervisor::start(size_t stackSize) {
  if (thread_) return true;
  thread_ = startThread(threadMain, this, stackSize);
  return thread_ != nullptr;
}

void Supervisor::stop() {
  {
    std::lock_guard<std::mutex> hold(waker_->lock);
    stopping_ = true;
  }
  waker_->wake.notify_all();
  if (thread_) {
    waitThread(thread_, ~0u);
    closeThread(thread_);
    thread_ = nullptr;
  }
  work_->currentPass = 0;  // no pass has number 0
}

bool Supervisor::pause(unsigned ms) {
  std::unique_lock<std::mutex> hold(waker_->lock);
  waker_->wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_;
}

void Supervisor::threadMain(void *self) { static_cast<Supervisor *>(self)->run(); }

void Supervisor::passMain(void *p) {
  WorkerPass *pass = static_cast<WorkerPass *>(p);
  pass->fn_(*pass);
  ++pass->work_->ended;
  delete pass;
}

void Supervisor::superviseOnePass() {
  work_->aliveStamp = 0;
  work_->currentPass = ++passNumber_;
  WorkerPass *pass = new WorkerPass(work_, passNumber_, plan_.pass);
  ThreadHandle handle = startThread(passMain, pass, plan_.passStack);
  if (!handle) {  // tried again after the pause
    delete pass;
    return;
  }
  ++started_;
  bool retired = false;
  while (!waitThread(handle, plan_.sliceMs)) {
    ++slices_;
    time_t stamp = work_->aliveStamp;
    if (!retired && time(nullptr) - stamp > static_cast<time_t>(plan_.staleSeconds)) {
      ++abandoned_;
      if (!plan_.oneAtATime) break;
      // It ends after its item; the next pass starts only then. Every
      // outside program of a pass runs within a time limit, so the wait
      // ends.
      work_->currentPass = 0;  // no pass has number 0
      retired = true;
    }
    if (stopping_) break;
  }
  closeThread(handle);
}

void Supervisor::run() {
  if (!pause(plan_.firstPauseMs)) return;
  for (;;) {
    while (plan_.mayStart && !plan_.mayStart(plan_.context))
      if (!pause(plan_.gatePauseMs)) return;
    if (stopping_) return;
    superviseOnePass();
    if (!pause(plan_.nextPauseMs)) return;
  }
}

}  // namespace platform
