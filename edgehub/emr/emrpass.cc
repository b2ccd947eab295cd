#include "edgehub/emr/emrpass.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/emr/emrinput.h"
#include "edgehub/emr/emrwriter.h"

namespace {

// Held for the whole of a pass; a pass that cannot take it returns.
std::mutex passLock;

constexpr size_t kPassStack = 16 * 1024;
constexpr size_t kSupervisorStack = 64 * 1024;

// A time text of timeSince.txt: digits, optionally a point and digits.
bool isTimeText(const char *text) {
  if (isEmpty(text)) return false;
  char *end = nullptr;
  const double value = strtod(text, &end);
  if (*end != '\0' || !std::isfinite(value) || value < 0) return false;
  for (const char *p = text; *p; ++p)
    if (!(*p >= '0' && *p <= '9') && *p != '.') return false;
  return true;
}

// A timeSince.txt later than the current time and the clock's allowance (a
// forged stamp taken by an earlier build, or this clock set back) would hide
// every study to come: it is set back to the current time, and the cloud is
// told what it held, so that the results of studies uploaded before may be
// asked for again by hand.
void setBackFutureTimeSince(const EdgeConfig &config, const EdgeState &state) {
  const std::string stored = readSmallTxt(config.dataDir, datadir::kTimeSince, 1);
  if (!isTimeText(stored.c_str()) || strtod(stored.c_str(), nullptr) <= timeSinceLimit()) return;
  const std::string now = formatTimeSince(static_cast<double>(time(nullptr)));
  if (!writeTxt(config.dataDir, datadir::kTimeSince, now.c_str())) {
    fprintf(stderr, "EMR pass:  cannot write %s/%s\n", config.dataDir, datadir::kTimeSince);
    return;
  }
  const std::string text = "EMR Skyvar:  timeSince.txt held " + stored +
                           ", later than the current time; set back to " + now +
                           " (results of studies uploaded before that are not asked for again)";
  sendLog(config.dataDir, text.c_str(), state.verbose, state.quiet);
}

void emrPassMain(platform::WorkerPass &pass) {
  const EmrContext &context = *static_cast<EmrContext *>(pass.context());
  emrIteration(*context.config, *context.state);
}

}  // namespace

bool emrWanted(const EdgeState &state) {
  return state.interfaceType != kInterfaceNone && state.interfaceType != kInterfaceDownlink;
}

std::string emrQueryStart(const char *dataDir, int type, double *start) {
  const char *stored = readSmallTxt(dataDir, datadir::kTimeSince, 1);
  if (isTimeText(stored)) {
    *start = strtod(stored, nullptr);
    return stored;
  }
  const double span = type == kInterfaceReportExport ? kReportExportDefaultSpan : kEmrDefaultSpan;
  const long long seconds = static_cast<long long>(time(nullptr)) - static_cast<long long>(span);
  *start = static_cast<double>(seconds);
  char text[40];
  snprintf(text, sizeof text, "%lld.000", seconds);
  return text;
}

int emrIteration(const EdgeConfig &config, const EdgeState &state) {
  std::unique_lock<std::mutex> hold(passLock, std::try_to_lock);
  if (!hold.owns_lock()) {
    if (state.verbose) fputs("EMR pass:  the previous pass is still running\n", stderr);
    return 1;
  }
  const int type = state.interfaceType;
  if (!isEmpty(config.hl7OutputDir)) {
    setBackFutureTimeSince(config, state);
    double start = 0;
    const std::string since = emrQueryStart(config.dataDir, type, &start);
    const char *reply = getStudiesSince(config.dataDir, since.c_str(), state.verbose, state.quiet);
    const std::string answer = reply ? reply : "";  // a ring text
    if (!answer.empty()) writeEmrMessages(config, state, type, start, answer.c_str());
  }
  if (!isEmpty(config.hl7InputDir)) doHl7Input(config, state, type);
  return 1;
}

platform::SupervisorPlan emrPlan(EmrContext *context) {
  platform::SupervisorPlan plan;
  plan.pass = emrPassMain;
  plan.context = context;
  plan.passStack = kPassStack;
  plan.firstPauseMs = 0;
  plan.sliceMs = kEmrPassWaitMs;
  plan.staleSeconds = 0;  // no alive stamp: one wait, then the pause
  plan.nextPauseMs = kEmrPassPauseMs;
  return plan;
}

void startEmrSupervisor(const EdgeConfig &config, const EdgeState &state) {
  if (!emrWanted(state)) return;
  static EmrContext context;
  context.config = &config;
  context.state = &state;
  // The supervisor lives as long as the process.
  auto *supervisor = new platform::Supervisor(emrPlan(&context));
  supervisor->start(kSupervisorStack);
}
