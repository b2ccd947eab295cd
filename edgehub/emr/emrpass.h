// The EMR passes: a supervisor starts one pass at a time for as long as
// the service runs. A pass asks the cloud for the studies uploaded since
// timeSince.txt (the last 5 days for Report-Export, 7 for the other types,
// when it holds no number), lets the result writers turn them into what
// the EMR system expects, and then reads the HL7 input directory. A
// timeSince.txt later than the current time (and the clock's allowance of
// the writers) is set back to the current time first, with a cloud log.
//
// The supervisor waits for a pass at most 5 minutes and then pauses 2
// minutes. A pass that still runs then is not stopped, but passes never
// overlap: a pass that finds another one running returns at once (two
// passes would write the same result files twice and move timeSince.txt
// out of order). Every outside program of a pass runs within a time limit.
#pragma once

#include <string>

#include "edgehub/service/options.h"
#include "platform/supervisor.h"

constexpr unsigned kEmrPassWaitMs = 300000;
constexpr unsigned kEmrPassPauseMs = 120000;
constexpr double kReportExportDefaultSpan = 432000;  // 5 days
constexpr double kEmrDefaultSpan = 604800;           // 7 days

struct EmrContext {
  const EdgeConfig *config = nullptr;
  const EdgeState *state = nullptr;
};

// Whether the options ask for EMR passes: an interface type other than
// none and Downlink.
bool emrWanted(const EdgeState &state);

// The start of the study query: timeSince.txt when it holds a number, else
// now minus the type's default span as whole seconds and ".000".
std::string emrQueryStart(const char *dataDir, int type, double *start);

// One pass. Returns 1; at once when another pass is running.
int emrIteration(const EdgeConfig &config, const EdgeState &state);

// The supervisor plan: a pass at once, waited for 5 minutes, 2 minutes'
// pause after each.
platform::SupervisorPlan emrPlan(EmrContext *context);

// Starts the EMR supervisor when emrWanted. Called once by the service body.
void startEmrSupervisor(const EdgeConfig &config, const EdgeState &state);
