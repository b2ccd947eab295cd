/*
 * Runs one check-in from the global edgeConfig and edgeState records. checkInIteration records the
 * adapter addresses in the data directory and builds the heartbeat payload from settings, receiver
 * settings and process facts. It then refreshes the receiver hosts, sends the heartbeat, applies a
 * non-empty answer, and sends a failure report when the error-file count is positive. Three pauses
 * of a third of loopPeriod each spread this over the period.
 */
#include "edgehub/service/checkin.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/link/box.h"
#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/link/command.h"
#include "core/link/verbs.h"
#include "edgehub/service/answer.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"

namespace {

constexpr int kUnactivatedPeriodMax = 60;
constexpr char kLoopbackAddress[] = "127.0.0.1";
constexpr int kAddressesMax = 3;

// A version stamp as the heartbeat reports it.
std::string versionStamp(const char *dataDir, const char *name) {
  const char *v = datadir::readSetting(dataDir, name);
  // A missing or empty setting is reported as "0", so with no stamps at all the version field
  // reads "0-0-0".
  return isEmpty(v) ? "0" : v;
}

// " (<major>.<minor> <type>)" of the operating system, after its name. A
// gateway is no workstation product: the type is always "S".
std::string operatingSystem() {
  platform::OsInfo os = platform::osInfo();
  int major = 0, minor = 0;
  // Falls back to the kernel's version text. sscanf leaves 0 in any part it cannot read, and %d
  // drops leading zeros, so "22.04" gives 22.4.
  const std::string &version = !os.version.empty() ? os.version : os.kernel;
  sscanf(version.c_str(), "%d.%d", &major, &minor);
  char text[160];
  snprintf(text, sizeof text, "%.100s (%d.%d %c)", os.name.empty() ? "linux" : os.name.c_str(), major, minor, 'S');
  return text;
}

void pauseThird(const EdgeConfig &config) {
  // Whole seconds are divided by 3 before conversion to milliseconds: period 60 gives 20000 ms,
  // and period 4 gives 1000 ms.
  unsigned long long ms = static_cast<unsigned long long>(loopPeriod(config) / 3) * 1000ull;
  platform::sleepMs(ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms));
}

}  // namespace

int loopPeriod(const EdgeConfig &config) {
  int period = config.loopPeriod;
  if (period > kUnactivatedPeriodMax && !datadir::flagSet(config.dataDir, datadir::kDisplayName))
    period = kUnactivatedPeriodMax;
  return period;
}

int loopPeriod() { return loopPeriod(edgeConfig); }

void getInternalIps(char *buffer, size_t size) {
  std::string ethernet, others;
  int taken = 0;
  // Only the first Ethernet adapter fills the Ethernet slot; a later one is treated like any
  // other. The first two branches always count and the third only while fewer than three are
  // taken, so at most three addresses are joined.
  for (const platform::AdapterAddress &a : platform::adapterAddresses()) {
    if (a.ethernet && ethernet.empty()) {
      ethernet = a.address;
      ++taken;
    } else if (others.empty()) {
      others = a.address;
      ++taken;
    } else if (taken < kAddressesMax) {
      others += ", " + a.address;
      ++taken;
    }
  }
  std::string text = taken == 0 ? kLoopbackAddress
                     : taken == 1 ? ethernet + others
                     : !ethernet.empty() ? ethernet + "," + others
                                         : others;
  copyBounded(buffer, text.c_str(), size);
}

long findStorescpPid() {
  std::string prefixed = std::string(edgeConfig.namePrefix) + "storescp";
  long pid = platform::findProcess(prefixed.c_str());
  if (pid == 0 && !isEmpty(edgeConfig.namePrefix)) pid = platform::findProcess("storescp");
  return pid;
}

void buildHeartbeatPayload(const EdgeConfig &config, const char *internalIps, long storescpPid, char *out,
                           size_t size) {
  using namespace datadir;
  const char *dir = config.dataDir;
  // One byte more than the maximum holds the NUL, so the payload keeps at most
  // kHeartbeatPayloadMax characters before it is copied out, cut again to size.
  char payload[kHeartbeatPayloadMax + 1];
  const size_t room = sizeof payload;
  const std::string edgehub = versionStamp(dir, kEdgehubVersion);
  const std::string storescp = versionStamp(dir, kStorescpVersion);
  const std::string dictionary = versionStamp(dir, kDictionaryVersion);
  const std::string device = readSetting(dir, kHostName);
  const std::string scpPort = readSetting(dir, kScpPort);
  const bool activated = flagSet(dir, kDisplayName);
  ReceiverSettings receivers;
  copyReceiverSettings(&receivers);
  const char *hosts = readSetting(dir, kHosts);
  // "D" when the default host is set and appears anywhere in the hosts setting, otherwise "I"; it
  // follows the Y or N of act.
  const char *hostKind = receivers.defaultHost[0] && strstr(hosts, receivers.defaultHost) ? "D" : "I";
  const int pid = static_cast<int>(getpid());

  // An unactivated device with the kClientVp6 setting reports it as parent and always sends act=N.
  // Each %.N precision cuts its field, so every version stamp keeps at most 16 characters.
  if (flagSet(dir, kClientVp6) && !activated) {
    const std::string parent = readSetting(dir, kClientVp6);
    snprintf(payload, room, "version=%.16s-%.16s-%.16s&fqdn=%.64s&intip=%.64s&port=%.16s&parent=%.32s&act=%s%s&ehpid=%d",
             edgehub.c_str(), storescp.c_str(), dictionary.c_str(), device.c_str(), internalIps, scpPort.c_str(),
             parent.c_str(), "N", hostKind, pid);
  } else {
    snprintf(payload, room, "version=%.16s-%.16s-%.16s&fqdn=%.64s&intip=%.64s&port=%.16s&act=%s%s&ehpid=%d",
             edgehub.c_str(), storescp.c_str(), dictionary.c_str(), device.c_str(), internalIps, scpPort.c_str(),
             activated ? "Y" : "N", hostKind, pid);
  }
  if (!isEmpty(config.embeddedType)) {
    appendBounded(payload, "&embedded_type=", room);
    appendBounded(payload, config.embeddedType, room);
  }
  if (!isEmpty(config.applications)) {
    appendBounded(payload, "&applications=", room);
    appendBounded(payload, config.applications, room);
  }
  char extra[sizeof config.checkInExtra];
  copyCheckInExtra(config, extra, sizeof extra);
  appendBounded(payload, extra, room);
  appendBounded(payload, "&os=", room);
  appendBounded(payload, operatingSystem().c_str(), room);
  char sspid[32];
  snprintf(sspid, sizeof sspid, "&sspid=%ld", storescpPid);
  appendBounded(payload, sspid, room);
  copyBounded(out, payload, size);
}

int checkInIteration(void *) {
  const EdgeConfig &config = edgeConfig;
  EdgeState &state = edgeState;
  const char *dir = config.dataDir;
  const int verbose = state.verbose, quiet = state.quiet;

  char ips[256];
  getInternalIps(ips, sizeof ips);
  writeTxt(dir, datadir::kInternalIp, ips);
  char payload[kHeartbeatPayloadMax + 1];
  buildHeartbeatPayload(config, ips, findStorescpPid(), payload, sizeof payload);

  refreshReceiverHosts(dir, verbose, quiet && datadir::flagSet(dir, datadir::kStderr));
  pauseThird(config);

  // The transport's own trace would show the answer's secrets: the
  // heartbeat is traced here, with them masked.
  const char *reply = sendHeartbeat(dir, payload, 0, quiet);
  if (verbose) fprintf(stderr, "Heartbeat answer |%.256s|\n", traceableAnswer(reply));
  // A null or empty reply leaves the settings and heartbeatAnswered as they were.
  if (!isEmpty(reply)) {
    std::string answer = reply;  // the reply is a ring text
    applyCheckInAnswer(dir, answer.c_str());
    state.heartbeatAnswered = true;
  }
  pauseThird(config);

  // The error-file setting is read as a decimal count; text that is not a number gives 0, so no
  // failure report is sent.
  if (strtol(datadir::readSetting(dir, datadir::kErrorFile), nullptr, 10) > 0) sendFailure(dir, verbose, quiet, 0);
  pauseThird(config);
  return 0;
}
