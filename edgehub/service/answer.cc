/*
 * Applies the cloud's key=value check-in answer. parseKeyValueAnswer fills a pool-backed map, and
 * applyCheckInAnswer then runs its steps in a fixed order: display name (stopping if the device is
 * deactivated), account, the processing and anonymization flag files, the flags recomputed into
 * EdgeState, the check-in extra text, and the self-update count. recomputeFlags reads back the
 * files the mode steps have just written, so the order matters. extraLock guards checkInExtra
 * between rebuildExtra and copyCheckInExtra, and selfUpdateCounter is an atomic shared by answers
 * applied at once.
 */
#include "edgehub/service/answer.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/crypto/protect.h"
#include "core/base/text.h"
#include "edgehub/update/update.h"
#include "edgehub/service/versions.h"

std::atomic<int> selfUpdateCounter{0};
void (*selfUpdate)(const EdgeConfig &config, const EdgeState &state, const ItemVersions &offered,
                   const ItemVersions &stored) = performSelfUpdate;

namespace {

// With "D", applyProcessingMode only removes the no-processing flag, and applyAnonymizationMode
// clears the strict flag and deletes the non-strict and anon flags; pixel flags are left as they
// are.
constexpr char kDefaultMode[] = "D";
// A deactivation is honoured only for a display name older than this: a
// device activated a moment ago may meet an answer computed before.
constexpr time_t kDeactivationAgeSeconds = 60;

// The extra text is rewritten by the answer while check-ins read it.
std::mutex extraLock;

// A missing key yields "" and never null, so callers can strcmp or strdup the result without
// checking.
const char *valueOf(const KeyValues<char> &map, const char *key) { return map.get(key, const_cast<char *>("")); }

// An answer value, trimmed, in the pool.
char *trimmedValue(const KeyValues<char> &map, const char *key, Memory *pool) {
  // The pool copy is what gets trimmed, so the map's value stays as it was.
  return trim(pool->strdup(valueOf(map, key)));
}

const char *versionOrZero(const char *text) { return isEmpty(text) ? kNoVersion : text; }

// True only when the setting's content equals kHeartbeat. recomputeFlags uses this to rank pixel
// flags set by the heartbeat above ones written otherwise.
int holdsHeartbeat(const char *dataDir, const char *flag) {
  return strcmp(datadir::readSetting(dataDir, flag), datadir::kHeartbeat) == 0;
}

// An existing flag is not rewritten, so its content stays, including content other than
// kHeartbeat.
void writeWhenMissing(const char *dataDir, const char *flag) {
  if (!fileExists(dataDir, flag)) datadir::setHeartbeatFlag(dataDir, flag);
}

void deleteWhenExists(const char *dataDir, const char *flag) {
  if (fileExists(dataDir, flag)) deleteFile(dataDir, flag);
}

void deleteWhenSet(const char *dataDir, const char *flag) {
  if (datadir::flagSet(dataDir, flag)) deleteFile(dataDir, flag);
}

// Step 1 and 2: the activation. Returns 1 when the device was deactivated
// (nothing else of the answer applies).
int applyDisplayName(const char *dataDir, const KeyValues<char> &map, Memory *pool, int verbose) {
  // Copied into the pool because the copy is wiped before return.
  char *stored = pool->strdup(readSmallTxt(dataDir, datadir::kDisplayName, 1));
  // A name in the older protected form is compared as stored, so the first
  // answer that carries the name rewrites it in the current form.
  if (stored[0] == '~') stored = pool->strdup(unprotectText(stored));
  char *offered = trimmedValue(map, "display_name", pool);
  // An empty offered name never overwrites the stored one.
  if (!isEmpty(offered) && strcmp(offered, stored) != 0) {
    writeTxt(dataDir, datadir::kDisplayName, protectText(offered));
    if (verbose) fputs("Check-in answer: display name stored\n", stderr);
  }
  int deactivated = 0;
  // Deactivation needs all four conditions. If the name file was written 30 s ago, the answer is
  // not taken as a deactivation, and the rest of it still applies.
  if (isEmpty(offered) && !isEmpty(stored) && strcmp(valueOf(map, "act"), "N") == 0 &&
      time(nullptr) - fileModTime(dataDir, datadir::kDisplayName) > kDeactivationAgeSeconds) {
    deleteFile(dataDir, datadir::kDisplayName);
    if (verbose) fputs("Check-in answer: device deactivated\n", stderr);
    deactivated = 1;
  }
  // The plain names are secrets: leave nothing of them in the pool.
  memset(stored, 0, strlen(stored));
  memset(offered, 0, strlen(offered));
  return deactivated;
}

void applyProcessingMode(const char *dataDir, const char *code) {
  using namespace datadir;
  // Only the first character selects the processing mode. An empty code gives '\0', which matches
  // no case and only removes the no-processing flag.
  const char c = code[0];
  if (c == 'N')
    writeWhenMissing(dataDir, kNoProcessing);
  else
    deleteWhenExists(dataDir, kNoProcessing);
  if (c == 'O' && !fileExists(dataDir, kOptimizePixel)) {
    deleteFile(dataDir, kRetainPixel);
    clearHeartbeatFlag(dataDir, kOptimizePixel1);
    setHeartbeatFlag(dataDir, kOptimizePixel);
  }
  if (c == 'R') writeWhenMissing(dataDir, kRetainPixel);
  if (c == 'd' && !fileExists(dataDir, kOptimizePixel1)) {
    deleteFile(dataDir, kRetainPixel);
    clearHeartbeatFlag(dataDir, kOptimizePixel);
    setHeartbeatFlag(dataDir, kOptimizePixel1);
  }
  if (c == 'd' || c == 'O') deleteWhenSet(dataDir, kRetainPixel);
  if (c == 'd' || c == 'R') clearHeartbeatFlag(dataDir, kOptimizePixel);
  if (c == 'O' || c == 'R') clearHeartbeatFlag(dataDir, kOptimizePixel1);
}

void applyAnonymizationMode(const char *dataDir, const char *code) {
  using namespace datadir;
  // For "DAN", the strict flag is cleared and anon is written if missing; non-strict is set only
  // if the strict flag is still set after clearHeartbeatFlag.
  const size_t n = strlen(code);
  if (n == 2 && code[1] == 'A') {
    writeWhenMissing(dataDir, kStrictAnon);
    writeWhenMissing(dataDir, kAnon);
  } else {
    clearHeartbeatFlag(dataDir, kStrictAnon);
  }
  if (n == 3 && code[1] == 'A' && code[2] == 'N') {
    writeWhenMissing(dataDir, kAnon);
    if (flagSet(dataDir, kStrictAnon)) setHeartbeatFlag(dataDir, kNonStrict);
  } else {
    deleteWhenSet(dataDir, kNonStrict);
  }
  // The anon file goes for a one-character code or a second character other than 'A'. The empty
  // code keeps it.
  if ((n > 1 && code[1] != 'A') || n == 1) deleteWhenExists(dataDir, kAnon);
}

// Step 6: the flags from the command line's values and the files. Computed
// aside and stored at the end, so that a worker sees no passing state.
void recomputeFlags(const char *dataDir, const char *code, EdgeState &state) {
  using namespace datadir;
  // Starting from the command-line options lets the flag files below override them.
  bool anonymise = state.anonymiseOption, optimise = state.optimiseOption;
  bool retain = state.retainOption, useFiles = state.useFilesOption;
  if (useFiles) optimise = true;
  // The anon file forces anonymization on; otherwise a second character 'Y' turns the -option off.
  // The code[0] test keeps code[1] from being read past an empty code.
  if (flagSet(dataDir, kAnon))
    anonymise = true;
  else if (state.anonymiseOption && code[0] && code[1] == 'Y')
    anonymise = false;

  auto optimiseOnly = [&](bool deflate) {
    optimise = true;
    useFiles = deflate;
    retain = false;
  };
  // Precedence runs: no processing (which also ends anonymization), then retain, then
  // heartbeat-set optimize1 over heartbeat-set optimize, then either file by existence.
  if (flagSet(dataDir, kNoProcessing)) {
    anonymise = optimise = retain = useFiles = false;
  } else if (flagSet(dataDir, kRetainPixel)) {
    retain = true;
    optimise = useFiles = false;
  } else if (holdsHeartbeat(dataDir, kOptimizePixel1)) {
    optimiseOnly(true);
  } else if (holdsHeartbeat(dataDir, kOptimizePixel)) {
    optimiseOnly(false);
  } else if (flagSet(dataDir, kOptimizePixel1)) {
    optimiseOnly(true);
  } else if (flagSet(dataDir, kOptimizePixel)) {
    optimiseOnly(false);
  }
  state.anonymise = anonymise;
  state.optimise = optimise;
  state.retain = retain;
  state.useFiles = useFiles;
}

// Step 7: what the heartbeat says about the export's processing.
void rebuildExtra(const char *dataDir, EdgeConfig &config, const EdgeState &state) {
  using namespace datadir;
  // Outside export mode with interface none or report export, the text keeps its previous value.
  if (isEmpty(config.exportDir) || !isEmpty(config.hl7InputDir) ||
      (state.interfaceType != kInterfaceNone && state.interfaceType != kInterfaceReportExport))
    return;
  // The text is built without the lock and cut by appendBounded to the field's size; the lock is
  // held only for the copy.
  char extra[sizeof config.checkInExtra] = "";
  const size_t size = sizeof extra;
  const bool nonStrict = flagSet(dataDir, kNonStrict);
  if (state.anonymise) {
    appendBounded(extra, ", anonymization for export", size);
    if (flagSet(dataDir, kStrictPseud) && !nonStrict)
      appendBounded(extra, " (pseudynomization,", size);
    else if (flagSet(dataDir, kStrictAnon) && !nonStrict)
      appendBounded(extra, " (strict,", size);
    else
      appendBounded(extra, " (non-strict,", size);
    // With a strict flag, useFiles and 4 workers, this gives ", anonymization for export
    // (strict,deflated), 4 workers".
    appendBounded(extra, state.useFiles ? "deflated)" : state.optimise ? "optimized)" : "original)", size);
  } else if (state.optimise) {
    appendBounded(extra, state.useFiles ? ", Skyvar Image Processing (Deflation)"
                                        : ", Skyvar Image Processing (Optimization)", size);
  } else if (state.retain) {
    appendBounded(extra, ", Skyvar Image Processing + Retain original Pixel Data", size);
  } else {
    appendBounded(extra, ", No Skyvar Image Processing", size);
  }
  if (state.anonymise || state.optimise || state.retain) {
    char workers[32];
    snprintf(workers, sizeof workers, ", %d workers", config.workerCount);
    appendBounded(extra, workers, size);
  }
  std::lock_guard<std::mutex> hold(extraLock);
  copyBounded(config.checkInExtra, extra, sizeof config.checkInExtra);
}

void countTowardsSelfUpdate(const EdgeConfig &config, const EdgeState &state, const KeyValues<char> &map,
                            const char *dataDir, Memory *pool) {
  using namespace datadir;
  // Offered versions come from the cloud and go into stamps and requests.
  ItemVersions offered = {offeredVersion(valueOf(map, "edgehubVer")), offeredVersion(valueOf(map, "storescpVer")),
                          offeredVersion(valueOf(map, "dicomDicVer"))};
  ItemVersions stored = {versionOrZero(pool->strdup(readSetting(dataDir, kEdgehubVersion))),
                         versionOrZero(pool->strdup(readSetting(dataDir, kStorescpVersion))),
                         versionOrZero(pool->strdup(readSetting(dataDir, kDictionaryVersion)))};
  int counter = selfUpdateCounter.load();
  // 0 means self-update is off; this answer is not counted.
  if (counter == 0) return;
  // Two check-ins may apply answers at once: each answer counts once, and
  // only the one that reaches the mark runs the update.
  while (!selfUpdateCounter.compare_exchange_weak(counter, counter + 1))
    if (counter == 0) return;
  // Only the answer whose increment reaches kSelfUpdateAt runs the update: 19 becomes 20 and runs.
  // An increment from 20 to 21 does not run it.
  if (counter + 1 != kSelfUpdateAt) return;
  selfUpdate(config, state, offered, stored);
  // A plain store after the update returns, so increments made meanwhile are overwritten.
  selfUpdateCounter = 1;
}

}  // namespace

KeyValues<char> &parseKeyValueAnswer(const char *answer, KeyValues<char> &map, Memory *pool) {
  if (isEmpty(answer)) return map;
  int count = 0;
  char **pairs = splitText(answer, '&', &count, pool);
  for (int i = 0; i < count; ++i) {
    char *pair = pairs[i];
    char *eq = strchr(pair, '=');
    const char *value = "";
    // Only the first '=' is cut, so "a=b=c" gives key "a" and value "b=c". The key stays in
    // splitText's pool text, while the value is copied.
    if (eq) {
      *eq = '\0';
      value = eq + 1;
    }
    map.insert(pair, pool->strdup(value), 64);
  }
  return map;
}

int applyCheckInAnswer(EdgeConfig &config, EdgeState &state, const char *dataDir, const char *answer) {
  Memory pool(16);
  KeyValues<char> map;
  parseKeyValueAnswer(answer, map, &pool);

  // A deactivated device gets none of the later steps.
  if (applyDisplayName(dataDir, map, &pool, state.verbose)) return 0;

  char *account = trimmedValue(map, "acct", &pool);
  // The account is stored only when present and when an interface is configured or the PostScript
  // flag is set. The plain copy is wiped either way.
  if (!isEmpty(account) && (state.interfaceType != kInterfaceNone || datadir::flagSet(dataDir, datadir::kPostScript)))
    writeTxt(dataDir, datadir::kAccount, protectTextLegacy(account));
  memset(account, 0, strlen(account));

  // A missing key gives "D", but "optimize=" gives "". Unlike "D", the empty code keeps the anon
  // file.
  const char *code = map.get("optimize", nullptr) ? trimmedValue(map, "optimize", &pool) : kDefaultMode;
  applyProcessingMode(dataDir, code);
  applyAnonymizationMode(dataDir, code);
  recomputeFlags(dataDir, code, state);
  rebuildExtra(dataDir, config, state);
  countTowardsSelfUpdate(config, state, map, dataDir, &pool);
  return 0;
}

int applyCheckInAnswer(const char *dataDir, const char *answer) {
  return applyCheckInAnswer(edgeConfig, edgeState, dataDir, answer);
}

const char *traceableAnswer(const char *answer) {
  // Masking needs the whole key before '=' to match, so "acct=12" becomes "acct=*****" while
  // "acctx=1" and pairs without '=' stay as they are.
  static const char *const kSecretKeys[] = {"display_name", "acct"};
  std::string out;
  const char *p = answer ? answer : "";
  while (*p) {
    const char *end = strchr(p, '&');
    std::string pair(p, end ? static_cast<size_t>(end - p) : strlen(p));
    size_t eq = pair.find('=');
    if (eq != std::string::npos)
      for (const char *key : kSecretKeys)
        if (pair.compare(0, eq, key) == 0) pair.replace(eq + 1, std::string::npos, "*****");
    out += pair;
    if (!end) break;
    out += '&';
    p = end + 1;
  }
  // out is a local, so its text is copied with scratchDup before return.
  return scratchDup(out.c_str());
}

void copyCheckInExtra(const EdgeConfig &config, char *out, size_t size) {
  // The same lock rebuildExtra holds while it replaces the text.
  std::lock_guard<std::mutex> hold(extraLock);
  copyBounded(out, config.checkInExtra, size);
}
