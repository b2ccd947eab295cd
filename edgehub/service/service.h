// The service host: runs the service body in a thread of its own, reports
// the service's states on standard error and turns the service manager's
// signals into the controls stop, pause, continue and interrogate.
#pragma once

#include "edgehub/service/options.h"
#include "edgehub/service/servicegate.h"

constexpr const char kServiceName[] = "Zorvik_edgehub";

// Service states, with the values the service managers of the home
// platform know them by.
enum ServiceState {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// Controls, as delivered to the control handler.
enum ServiceControl {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};

// "START_PENDING", "RUNNING", ...
const char *serviceStateName(int state);

// Runs the program as the service "Zorvik_edgehub" with this command line.
// Returns only when the service could not start (1); otherwise the process
// ends from here: 0 after STOPPED was reported, 1 when a report could not
// be written.
int runAsService(int argc, char **argv);
