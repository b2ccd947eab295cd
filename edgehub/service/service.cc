#include "edgehub/service/service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "edgehub/service/startup.h"
#include "platform/notify.h"
#include "platform/thread.h"

// The wrapper's process-wide state. The control handler and the reports run
// in the main thread; the body runs in its own thread.
static int savedArgc;
static char **savedArgv;
static int reportFd = -1;            // the service manager's standard error
static int controlPipe[2] = {-1, -1};
static platform::ThreadHandle bodyThread;
static bool bodyStarted;
static bool paused;

// The stack the body gets: what a thread gets by default on the service's
// home platform.
static const size_t kBodyStack = 1024 * 1024;

// Written into the control pipe when the body has returned; every other byte
// is a signal number.
static const unsigned char kBodyEnded = 0;

const char *serviceStateName(int state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    case kServiceContinuePending: return "CONTINUE_PENDING";
    case kServicePausePending: return "PAUSE_PENDING";
    case kServicePaused: return "PAUSED";
  }
  return "UNKNOWN";
}

// One line per report. A report that cannot be written ends the service:
// its manager could no longer see it.
static void reportServiceStatus(int state, unsigned checkPoint, unsigned waitHint) {
  const unsigned controlsAccepted = state == kServiceStartPending ? 0 : 7;  // stop, pause/continue, shutdown
  char line[200];
  int n = snprintf(line, sizeof line, "%s: %s (state %d, check point %u, wait hint %u ms, controls accepted %u)\n",
                   kServiceName, serviceStateName(state), state, checkPoint, waitHint, controlsAccepted);
  for (int done = 0; done < n;) {
    ssize_t w = write(reportFd, line + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) endServiceProcess(1);
    done += static_cast<int>(w);
  }
  // Under systemd (Type=notify) the same states go to its notify socket:
  // readiness once running, stopping on a stop, and the state as status.
  char notice[240];
  snprintf(notice, sizeof notice, "%sSTATUS=%s: %s",
           state == kServiceRunning ? "READY=1\n" : state == kServiceStopPending ? "STOPPING=1\n" : "",
           kServiceName, serviceStateName(state));
  platform::notifyServiceManager(notice);
}

static void serviceControlHandler(int control) {
  std::atomic<int> &current = edgeState.serviceState;
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      current = kServiceStopPending;
      reportServiceStatus(kServiceStopPending, 1, 5000);
      // The body and its threads may hold locks or be halfway through a
      // file: none of them is ended on its own, the whole process ends.
      current = kServiceStopped;
      reportServiceStatus(kServiceStopped, 3, 1000);
      endServiceProcess(0);
    case kControlPause:
      if (bodyStarted && !paused) {
        reportServiceStatus(kServicePausePending, 1, 5000);
        paused = true;
        setServiceGate(true);
        current = kServicePaused;
      }
      break;
    case kControlContinue:
      if (bodyStarted && paused) {
        reportServiceStatus(kServiceContinuePending, 1, 1000);
        paused = false;
        setServiceGate(false);
        current = kServiceRunning;
      }
      break;
  }
  reportServiceStatus(current, 0, 0);
}

// Signals of the service manager, and the control each one stands for.
static const struct {
  int signal;
  int control;
} kControlSignals[] = {
    {SIGTERM, kControlStop},
    {SIGUSR1, kControlPause},
    {SIGUSR2, kControlContinue},
    {SIGHUP, kControlInterrogate},
};

static void onControlSignal(int signal) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signal);
  ssize_t ignored = write(controlPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

// The signals only note themselves in the control pipe; the main thread
// reads it and acts.
static bool registerControlHandler() {
  if (pipe2(controlPipe, O_CLOEXEC) != 0) return false;
  fcntl(controlPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onControlSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const auto &c : kControlSignals)
    if (sigaction(c.signal, &sa, nullptr) != 0) return false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

static void serviceThreadMain(void *) {
  runService(savedArgc, savedArgv);
  ssize_t ignored = write(controlPipe[1], &kBodyEnded, 1);
  (void)ignored;
}

static bool startServiceThread() {
  bodyThread = platform::startThread(serviceThreadMain, nullptr, kBodyStack);
  if (!bodyThread) return false;
  bodyStarted = true;
  return true;
}

int runAsService(int argc, char **argv) {
  savedArgc = argc;
  savedArgv = argv;
  // The reports keep the standard error the service was started with, also
  // after the body has sent its own output into files (-q).
  reportFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  // Keep 0, 1 and 2 taken, so that the control pipe never becomes the
  // body's standard output or error.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return 1;
  if (!registerControlHandler()) return 1;

  edgeState.serviceState = kServiceStartPending;
  reportServiceStatus(kServiceStartPending, 1, 50000);
  if (!startServiceThread()) return 1;
  edgeState.serviceState = kServiceRunning;
  reportServiceStatus(kServiceRunning, 2, 0);

  // Controls that came during the start wait in the pipe until here.
  for (;;) {
    struct pollfd ready = {controlPipe[0], POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;  // a control signal came
      endServiceProcess(1);
    }
    unsigned char b;
    ssize_t n = read(controlPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) endServiceProcess(1);
    if (b == kBodyEnded) break;
    for (const auto &c : kControlSignals)
      if (c.signal == b) serviceControlHandler(c.control);
  }
  platform::waitThread(bodyThread, ~0u);
  platform::closeThread(bodyThread);
  edgeState.serviceState = kServiceStopped;
  reportServiceStatus(kServiceStopped, 3, 1000);
  bodyStarted = false;
  endServiceProcess(0);
}
