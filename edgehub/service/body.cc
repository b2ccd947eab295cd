#include "edgehub/service/body.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/link/command.h"
#include "core/link/verbs.h"
#include "edgehub/service/answer.h"
#include "edgehub/api/apiport.h"
#include "edgehub/service/checkin.h"
#include "edgehub/emr/emrpass.h"
#include "edgehub/road/export.h"
#include "edgehub/road/queues.h"
#include "edgehub/router/router.h"
#include "edgehub/service/servicegate.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"

namespace {

constexpr unsigned kNameFileRetryMs = 2000;
constexpr int kNameFileReportEvery = 10;
constexpr size_t kInitPayloadSize = 256;
// The check-in thread's stack; the thread layer raises it to its floor.
constexpr size_t kCheckInStack = 16 * 1024;
// The main loop waits for a check-in this much beyond the loop period.
constexpr unsigned long long kCheckInGraceMs = 120000;

// Writes the device name and reads it back; a name that does not stick
// ends the program: without it no cloud command can be sent.
void writeDeviceName(const EdgeConfig &config, const char *name) {
  writeTxt(config.dataDir, datadir::kHostName, name);
  if (strcmp(readSmallTxt(config.dataDir, datadir::kHostName, 1), name) != 0) {
    fprintf(stderr, "Unable to write internal name to %s/hostName.txt\n%s", config.dataDir, kUsage);
    exit(1);
  }
}

// 32 lowercase hex digits of a random version-4 UUID, in byte order.
std::string newDeviceName() {
  unsigned char uuid[16];
  makeUuid4(uuid, 0);
  char hex[sizeof uuid * 2 + 1];
  for (size_t i = 0; i < sizeof uuid; ++i) byteToHex(uuid[i], hex + 2 * i);
  hex[sizeof hex - 1] = '\0';
  return hex;
}

// The name that -f asks for; waits while the file is missing or empty.
std::string wantedDeviceName(const EdgeConfig &config) {
  for (unsigned long failures = 0;;) {
    const char *text = readSmallTxt(config.nameFile, "", 1);
    if (!isEmpty(text)) return std::string(text).substr(0, datadir::kHostNameMax);
    if (++failures % kNameFileReportEvery == 0)
      fprintf(stderr, "File %s is empty or not there - cannot get deviceId/deviceName without it\n",
              config.nameFile);
    platform::sleepMs(kNameFileRetryMs);
  }
}

// Puts the device name in place; true when this start created or changed it.
bool establishDeviceName(const EdgeConfig &config) {
  const char *dir = config.dataDir;
  std::string wanted;
  if (!isEmpty(config.nameFile)) {
    wanted = wantedDeviceName(config);
    if (fileExists(dir, datadir::kHostName) && wanted != readSmallTxt(dir, datadir::kHostName, 1)) {
      writeDeviceName(config, wanted.c_str());
      return true;
    }
  }
  if (!wanted.empty() && !fileExists(dir, datadir::kHostName)) {
    writeDeviceName(config, wanted.c_str());
    return true;
  }
  if (!isEmpty(readSmallTxt(dir, datadir::kHostName, 1))) return false;
  if (wanted.empty()) wanted = newDeviceName();
  writeDeviceName(config, wanted.c_str());
  return true;
}

// The current UTC hour, as the installer stamps versions.
std::string hourStamp() {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d:%H", &utc);
  return text;
}

// A new device introduces itself with "init" and gets its version stamps.
void firstContact(const EdgeConfig &config, const EdgeState &state) {
  const char *dir = config.dataDir;
  refreshReceiverHosts(dir, state.verbose, state.quiet);
  const std::string device = readSmallTxt(dir, datadir::kHostName, 1);
  char payload[kInitPayloadSize];
  if (datadir::flagSet(dir, datadir::kClientVp6) && !datadir::flagSet(dir, datadir::kDisplayName))
    snprintf(payload, sizeof payload, "fqdn=%s&parent=%s", device.c_str(), datadir::readSetting(dir, datadir::kClientVp6));
  else
    snprintf(payload, sizeof payload, "fqdn=%s", device.c_str());
  // Traced here, with the answer's secrets masked (see the check-in).
  const char *reply = sendInit(dir, payload, 0, state.quiet);
  const std::string answer = reply ? reply : "";  // the reply is a ring text
  if (state.verbose) fprintf(stderr, "Init answer |%.256s|\n", traceableAnswer(answer.c_str()));
  if (!fileExists(dir, datadir::kEdgehubVersion)) {
    const std::string stamp = hourStamp();
    writeTxt(dir, datadir::kEdgehubVersion, stamp.c_str());
    writeTxt(dir, datadir::kStorescpVersion, stamp.c_str());
    writeTxt(dir, datadir::kDictionaryVersion, stamp.c_str());
  }
  if (!answer.empty()) applyCheckInAnswer(dir, answer.c_str());
}

// The long-running threads, in their order. Each is started once and runs
// until the process ends.
void startWorkerThreads(EdgeConfig &config, EdgeState &state) {
  const char *dir = config.dataDir;
  deleteFile(dir, datadir::kApiPort);
  startApiPort(config, state);
  startEmrSupervisor(config, state);
  if (!isEmpty(config.exportDir)) {
    writeTxt(dir, datadir::kViewpointDir, config.exportDir);
    startExportWatcher(config, state);
  }
  startRouter(config, state);
  if (state.anonymise || state.optimise || state.retain) {
    for (int i = 1; config.workerCount > 1 && i <= config.workerCount; ++i) {
      std::string queue = std::string(config.queueDir) + std::to_string(i);
      mkdir(queue.c_str(), 0700);
    }
    startProcessingSupervisors(config, state);
  }
}

void checkInThread(void *) { checkInIteration(nullptr); }

void pauseLoopPeriod(const EdgeConfig &config) {
  unsigned long long ms = static_cast<unsigned long long>(loopPeriod(config)) * 1000ull;
  platform::sleepMs(ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms));
}

// How long the main loop waits for one check-in.
unsigned checkInWaitMs(const EdgeConfig &config) {
  unsigned long long ms = static_cast<unsigned long long>(config.loopPeriod) * 1000ull + kCheckInGraceMs;
  return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
}

}  // namespace

std::string linkProtectionWarning() {
  std::string off;
  for (const std::string &name : platform::linkProtectionsOff()) off += (off.empty() ? "" : " and ") + name;
  if (off.empty()) return "";
  return "Skyvar:  The kernel's link protection is off (" + off +
         " not 1): another account may give a file it cannot read a name in the directories this service takes "
         "files from. The install sets it to 1 in /etc/sysctl.d";
}

int runServiceBody(EdgeConfig &config, EdgeState &state) {
  // The kernel's link protections: said at once on standard error, and to
  // the cloud once it answers.
  const std::string unprotected = linkProtectionWarning();
  if (!unprotected.empty()) fprintf(stderr, "%s\n", unprotected.c_str());
  if (state.autoUpdate) selfUpdateCounter = 1;
  if (establishDeviceName(config)) firstContact(config, state);

  // Nothing runs beside the body before the cloud has answered a heartbeat.
  for (unsigned long round = 1; !state.heartbeatAnswered; ++round) {
    serviceSafePoint(state);
    if (state.verbose) fprintf(stderr, "First check-in %lu\n", round);
    checkInIteration(nullptr);
    pauseLoopPeriod(config);
  }
  if (!unprotected.empty()) sendLog(config.dataDir, unprotected.c_str(), state.verbose, state.quiet);
  startWorkerThreads(config, state);

  for (unsigned long pass = 1;; ++pass) {
    serviceSafePoint(state);
    if (state.verbose) fprintf(stderr, "Check-in pass %lu\n", pass);
    LoopIteration iteration;
    iteration.setHandle(platform::startThread(checkInThread, nullptr, kCheckInStack));
    if (iteration.handle())
      platform::waitThread(iteration.handle(), checkInWaitMs(config));
    else
      pauseLoopPeriod(config);  // no thread: do not spin
  }
  return 0;
}
