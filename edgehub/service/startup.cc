#include "edgehub/service/startup.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/crypto/cipher_settings.h"
#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/service/body.h"
#include "edgehub/service/certificate.h"
#include "edgehub/road/quarantine.h"
#include "edgehub/road/queues.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/road/treefiles.h"
#include "edgehub/sharing/sharing.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "platform/outputkeeper.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/thread.h"

// Left-overs of earlier runs in the data directory: files received from the
// cloud, and temporary files of settings rewrites ("%s.SV.%d" of a ".txt").
static const char *const kLeftoverPatterns[] = {"CR.*", "*.txt.SV.*"};

// The queues Q1 ... Qn that a run of the service may have used.
static const int kMaxWorkerQueues = 8;
// How deep below the export directory the scrubber's run directories are
// looked for (the export watcher scans subdirectories).
static const int kScanDepth = 8;

// A creation is given this long to show before it counts as failed.
static const unsigned kCreatePauseMs = 1000;

static bool isDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static void joinInto(char *out, size_t size, const char *dir, const char *name) {
  copyBounded(out, platform::joinPath(dir, name).c_str(), size);
}

static void removeMatching(const char *dir, const char *const *patterns, int patternCount) {
  DIR *d = opendir(dir);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    bool match = patternCount == 0;
    for (int i = 0; i < patternCount && !match; ++i) match = fnmatch(patterns[i], e->d_name, 0) == 0;
    if (!match) continue;
    std::string path = platform::joinPath(dir, e->d_name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    platform::removeFile(path.c_str());
  }
  closedir(d);
}

void removeLeftovers(const char *dataDir, const char *deleteDir) {
  removeMatching(dataDir, kLeftoverPatterns, sizeof kLeftoverPatterns / sizeof *kLeftoverPatterns);
  removeMatching(deleteDir, nullptr, 0);
}

// The scrubber's run directories at any depth below the directory open as
// dirFd, the transcoder's work files and the copies of moves across file
// systems that a stop cut short (their files are still where they came
// from). Others write the export tree: each sub-directory is opened beneath
// its parent, never through a link, and worked on by its pinned path.
static void removeProgramWork(int dirFd, int depth) {
  const std::string dir = pinnedPath(dirFd);
  datadir::removeAbandonedTranscodeWork(dir.c_str());
  platform::removeMoveTemporaries(dir.c_str());
  std::vector<std::string> subdirs, runDirs;
  for (const std::string &name : treeNames(dirFd)) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (strncmp(name.c_str(), datadir::kScrubRunDirPrefix, strlen(datadir::kScrubRunDirPrefix)) == 0)
      runDirs.push_back(name);
    else
      subdirs.push_back(name);
  }
  for (const std::string &name : runDirs) platform::removeTree(platform::joinPath(dir.c_str(), name.c_str()).c_str());
  if (depth >= kScanDepth) return;
  for (const std::string &name : subdirs) {
    const int sub = platform::openBeneath(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (sub < 0) continue;
    removeProgramWork(sub, depth + 1);
    close(sub);
  }
}

// A scrub that a stop of the service cut short left its input moved aside
// ("<name>.T") and maybe a part of its output ("<name>"): the output goes,
// the input takes its name back and is scrubbed once more.
static void restoreScrubInputs(const std::string &queue) {
  DIR *d = opendir(queue.c_str());
  if (!d) return;
  std::vector<std::string> inputs;
  const size_t suffix = strlen(datadir::kScrubInputSuffix);
  while (struct dirent *e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n > suffix && strcmp(e->d_name + n - suffix, datadir::kScrubInputSuffix) == 0) inputs.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string &name : inputs) {
    const std::string input = platform::joinPath(queue.c_str(), name.c_str());
    const std::string output = input.substr(0, input.size() - suffix);
    struct stat st;
    if (lstat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    platform::removeFile(output.c_str());
    moveFile(input.c_str(), output.c_str());
  }
}

void recoverInterruptedWork(const EdgeConfig &config, const EdgeState &state) {
  // The programs that the last run of the service started ended with it:
  // nothing works in these directories now.
  std::vector<std::string> queues = {config.queueDir};
  for (int i = 1; i <= kMaxWorkerQueues; ++i) queues.push_back(std::string(config.queueDir) + std::to_string(i));
  for (const std::string &queue : queues) {
    const int queueFd = isDirectory(queue.c_str()) ? platform::openDirectory(queue.c_str()) : -1;
    if (queueFd < 0) continue;
    removeProgramWork(queueFd, kScanDepth);
    close(queueFd);
    restoreScrubInputs(queue);
  }
  // The export directory only as it is reached without a link.
  const SettingDirectory exportDir(config, state, config.exportDir);
  if (exportDir.usable()) removeProgramWork(exportDir.fd(), 0);
  // The export watcher's processing copy and what its tools left with it.
  if (!isEmpty(config.dataDir))
    platform::removeTree(platform::joinPath(config.dataDir, datadir::kExportWorkDir).c_str());
  // A sharing list's work copies: the list is taken up again from its
  // source files. Queue references that a worker had taken when the run
  // ended named those copies.
  if (exportDir.usable()) platform::removeTree(platform::joinPath(exportDir.pinned().c_str(), kShareWorkDir).c_str());
  const std::string claimed = std::string("*") + kReferenceSuffix + kReferenceClaimSuffix;
  const char *const claims[] = {claimed.c_str()};
  for (const std::string &queue : queues) removeMatching(queue.c_str(), claims, 1);
}

static size_t quietOutputBound() {
  const char *text = getenv("EDGE_OUTPUT_BYTES");
  char *end = nullptr;
  const unsigned long long bytes = text && *text ? strtoull(text, &end, 10) : 0;
  if (!end || *end != '\0' || bytes < kQuietOutputBytesMin || bytes > kQuietOutputBytes) return kQuietOutputBytes;
  return static_cast<size_t>(bytes);
}

namespace {

// The keeper of the redirected streams, and what it takes to start another.
struct OutputKeeping {
  std::string dataDir;
  size_t bound;
  pid_t keeper;
};

// Keepers that end within this time of their start are followed by the next
// only after it, so that one that cannot run is not started over and over.
constexpr unsigned kKeeperRestartPauseMs = 1000;
// The pause before another try when a keeper cannot be started.
constexpr unsigned kKeeperRetryMs = 10000;

// Waits for the keeper to end (it ends before the service only when it was
// killed) and starts another on the same files, so that what the service
// writes afterwards is kept and bounded as before. The first time is told
// in a LOG; every time on standard error, which then reaches the files.
void watchOutputKeeper(void *arg) {
  OutputKeeping *keeping = static_cast<OutputKeeping *>(arg);
  bool logged = false;
  for (auto started = std::chrono::steady_clock::now();;) {
    int status = 0;
    if (waitpid(keeping->keeper, &status, 0) < 0) {
      if (errno == EINTR) continue;
      status = 0;  // reaped elsewhere: it has ended all the same
    }
    const auto lived =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (lived < kKeeperRestartPauseMs) platform::sleepMs(static_cast<unsigned>(kKeeperRestartPauseMs - lived));
    while (!platform::keepOutputBounded(keeping->dataDir.c_str(), datadir::kStderr, datadir::kStdout, keeping->bound,
                                        platform::OutputFiles::kContinue, &keeping->keeper))
      platform::sleepMs(kKeeperRetryMs);
    started = std::chrono::steady_clock::now();
    char how[64];
    if (WIFSIGNALED(status))
      snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(status));
    else
      snprintf(how, sizeof how, "ended with exit code %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    const std::string text = std::string("The keeper of ") + datadir::kStderr + " and " + datadir::kStdout + " " +
                             how + "; another keeps them from now on";
    fprintf(stderr, "%s\n", text.c_str());
    if (!logged) sendLog(keeping->dataDir.c_str(), text.c_str(), 0, 1);
    logged = true;
  }
}

}  // namespace

void redirectQuietOutput(const char *dataDir) {
  fflush(stderr);
  fflush(stdout);
  pid_t keeper = -1;
  if (!platform::keepOutputBounded(dataDir, datadir::kStderr, datadir::kStdout, quietOutputBound(),
                                   platform::OutputFiles::kTruncate, &keeper)) {
    // The service manager's log keeps them, within its own bounds.
    fprintf(stderr, "Standard error and output stay here: they cannot go into %s: %s\n", dataDir,
            strerror(errno));
    return;
  }
  setvbuf(stderr, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Lives as long as the process.
  OutputKeeping *keeping = new OutputKeeping{dataDir, quietOutputBound(), keeper};
  platform::ThreadHandle watcher = platform::startThread(watchOutputKeeper, keeping, 0);
  if (watcher)
    platform::closeThread(watcher);
  else
    fputs("The keeper of standard error and output is not watched: no thread for it\n", stderr);
}

// " (out, in, map1, map2, SR2HL7, REPORTWIRE)" after the interface.
static void describeHl7(EdgeConfig &config, const EdgeState &state) {
  char *app = config.applications;
  const size_t size = sizeof config.applications;
  appendBounded(app, " (", size);
  appendBounded(app, config.hl7OutputDir, size);
  if (!isEmpty(config.hl7OutputDir) && !isEmpty(config.hl7InputDir)) appendBounded(app, ", ", size);
  appendBounded(app, config.hl7InputDir, size);
  if (!isEmpty(config.emrMap1)) {
    appendBounded(app, ", ", size);
    appendBounded(app, config.emrMap1, size);
  }
  if (!isEmpty(config.emrMap2)) {
    appendBounded(app, ", ", size);
    appendBounded(app, config.emrMap2, size);
  }
  if (state.srToHl7) appendBounded(app, ", SR2HL7", size);
  if (state.pdfToHl7) appendBounded(app, ", REPORTWIRE", size);
  appendBounded(app, ")", size);
}

// The export side of the applications text.
static void describeExport(EdgeConfig &config, const EdgeState &state) {
  char *app = config.applications;
  const size_t size = sizeof config.applications;
  const bool exporting = !isEmpty(config.exportDir);
  if (!isEmpty(app) && exporting) appendBounded(app, ", ", size);
  if (exporting) {
    if (datadir::flagSet(config.dataDir, datadir::kClientVp6))
      appendBounded(app, "VP6 Client", size);
    else if (datadir::flagSet(config.dataDir, datadir::kClientVp6Head))
      appendBounded(app, "VP6 Server", size);
    else if (state.interfaceType != kInterfaceReportExport)
      appendBounded(app, "File-Export", size);
  }
  if (state.interfaceType == kInterfaceReportExport && isEmpty(config.hl7InputDir)) {
    if (isEmpty(app)) copyBounded(app, "Report-Export", size);
    appendBounded(app, " (with delay)", size);
  }
  if (exporting && isEmpty(config.hl7InputDir) &&
      (state.interfaceType == kInterfaceNone || state.interfaceType == kInterfaceReportExport)) {
    appendBounded(app, " (", size);
    appendBounded(app, config.exportDir, size);
    appendBounded(app, ")", size);
  }
}

// Interface types that take their directories from -H.
static void copyHl7Directories(EdgeConfig &config, EdgeState &state, int defaultPort) {
  copyBounded(config.exportDir, config.hl7OutputDir, sizeof config.exportDir);
  copyBounded(config.hl7InputDir, config.hl7OutputDir, sizeof config.hl7InputDir);
  if (state.apiPort == 0) state.apiPort = defaultPort;
}

int startUpChecks(EdgeConfig &config, EdgeState &state) {
  if (isEmpty(config.dataDir) || config.dataDir[0] == '-') {
    fprintf(stderr, "No Data Dir\n%s", kUsage);
    return 1;
  }
  if ((!isEmpty(config.hl7OutputDir) || !isEmpty(config.hl7InputDir)) && !isEmpty(config.applications))
    describeHl7(config, state);
  if (!isEmpty(config.routeHost))
    snprintf(config.applications, sizeof config.applications, "Routing/Retrieving (%s:%d)",
             config.routeHost, config.routePort);

  if (!isDirectory(config.dataDir)) {
    mkdir(config.dataDir, 0700);
    platform::sleepMs(kCreatePauseMs);
    if (!isDirectory(config.dataDir)) {
      fprintf(stderr, "Cannot create Data Dir\n%s", config.dataDir);
      return 1;
    }
    installReceiverCertificate(config.dataDir);
  }
  // A deployment's own cipher keys and constants replace the built-in ones;
  // a file that cannot be used stops the start (the cloud would not read
  // what the built-in keys protect).
  {
    const std::string cipher = platform::joinPath(config.dataDir, kCipherSettingsFile);
    if (!loadCipherSettings(cipher.c_str())) {
      fprintf(stderr, "Cannot use the cipher settings in %s\n", cipher.c_str());
      return 1;
    }
  }
  joinInto(config.deleteDir, sizeof config.deleteDir, config.dataDir, datadir::kDeleteDir);
  mkdir(config.deleteDir, 0700);
  copyBoundedW(config.deleteDirW, platform::utf8ToUtf16(config.deleteDir).c_str(),
               sizeof config.deleteDirW / sizeof *config.deleteDirW);
  joinInto(config.hl7CacheDir, sizeof config.hl7CacheDir, config.dataDir, datadir::kHl7Dir);
  joinInto(config.queueDir, sizeof config.queueDir, config.dataDir, datadir::kQueueDir);

  removeLeftovers(config.dataDir, config.deleteDir);

  if (state.interfaceType == kInterfaceScheduling) copyHl7Directories(config, state, 5000);
  if (state.interfaceType == kInterfaceReportExport) copyHl7Directories(config, state, 5678);
  if (state.interfaceType == kInterfaceNone && datadir::flagSet(config.dataDir, datadir::kFileOnly))
    state.interfaceType = kInterfaceReportExport;

  if (state.interfaceType != kInterfaceNone) {
    mkdir(config.hl7CacheDir, 0700);
    platform::sleepMs(kCreatePauseMs);
    if (!isDirectory(config.hl7CacheDir)) {
      fprintf(stderr, "Cannot create HL7 Cache\n%s", config.hl7CacheDir);
      return 1;
    }
    if (state.interfaceType == kInterfaceReportExport)
      copyBounded(config.hl7OutputDir, config.hl7CacheDir, sizeof config.hl7OutputDir);
  }
  describeExport(config, state);

  const bool processing = state.anonymise || state.optimise || state.retain;
  if (processing && isEmpty(config.exportDir)) {
    fputs("Anonymization (-N) requires File-Export/VP6 (-V)\n", stderr);
    return 1;
  }
  if (processing) {
    if (!isDirectory(config.queueDir)) mkdir(config.queueDir, 0700);
    platform::sleepMs(kCreatePauseMs);
    if (!isDirectory(config.queueDir)) {
      fprintf(stderr, "Cannot create anon Q Dir%s\n", config.queueDir);
      return 1;
    }
  }
  recoverInterruptedWork(config, state);
  // The quarantine's bounds, also while no file enters it.
  quarantine::sweep(config.dataDir, true);
  if (state.quiet) redirectQuietOutput(config.dataDir);
  return 0;
}

int serviceStartUp(int argc, char **argv, EdgeConfig &config, EdgeState &state) {
  locateProgram(argc > 0 ? argv[0] : nullptr, config);
  // The console flag is not an argument of the service.
  int words = argc;
  if (argc >= 2 && strcmp(argv[1], kConsoleFlag) == 0) --words;
  if (words < 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (config.processorCount == 0) config.processorCount = heldProcessorCount();
  if (parseOptions(argc, argv, config, state) != 0) return 1;
  return startUpChecks(config, state);
}

int runService(int argc, char **argv) {
  int code = serviceStartUp(argc, argv, edgeConfig, edgeState);
  if (code != 0) exit(code);
  return runServiceBody(edgeConfig, edgeState);
}
