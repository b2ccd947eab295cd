#include "edgehub/router/router.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/base/files.h"
#include "core/crypto/protect.h"
#include "core/base/strings.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/router/routertext.h"
#include "edgehub/update/update.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

using platform::joinPath;

namespace {

constexpr unsigned kFirstPauseMs = 20000;
constexpr unsigned kGatePauseMs = 20000;
constexpr unsigned kSliceMs = 900000;
constexpr unsigned kStaleSeconds = 900;
constexpr unsigned kNextPauseMs = 2000;
constexpr size_t kPassStack = 16 * 1024;
constexpr size_t kSupervisorStack = 128 * 1024;
constexpr int kFetchRetries = 3;
constexpr unsigned kFetchPauseMs = 2000;
// The part of a failed command's output that its report reads.
constexpr size_t kOutputRead = 16u << 20;
// The name of a delivered item's mark without its id.
constexpr char kDeliveredPrefix[] = "DELIVERED.";
// The URI kept in the mark of a delivered item.
constexpr size_t kUriMarkMax = 4096;
constexpr size_t kTemplateMax = 64 * 1024;
constexpr size_t kDestinationsMax = 1 << 20;
constexpr char kMeasurementDefinitions[] = "SRDef.%s.tsv";
constexpr char kDownloadFailed[] = "Skyvar:  Downloading Measurement file FAILED:  %s\n";
constexpr char kCommandFailed[] =
    "Skyvar:  router loop FAILED:  (dcmsend/measurewire) command failed for aetitle=%s id=%d, ip=%s, port=%d\n";

// The threads of this process that are in a pass: their received files
// ("CR.<pid>.<tid>.*") are theirs, never cleared by another pass at the
// start of an item (the supervisor runs one pass at a time; this holds
// even if two ever ran).
std::mutex passLock;
std::set<unsigned> passThreads;

struct PassThread {
  unsigned tid = static_cast<unsigned>(gettid());
  PassThread() {
    std::lock_guard<std::mutex> hold(passLock);
    passThreads.insert(tid);
  }
  ~PassThread() {
    std::lock_guard<std::mutex> hold(passLock);
    passThreads.erase(tid);
  }
};

// "CR.<pid>.<tid>." of a pass thread of this process other than self.
bool belongsToOtherPass(const char *name, unsigned self) {
  unsigned pid = 0, tid = 0;
  if (sscanf(name + strlen(datadir::kCloudReceivedPrefix), "%u.%u.", &pid, &tid) != 2) return false;
  if (pid != static_cast<unsigned>(getpid()) || tid == self) return false;
  std::lock_guard<std::mutex> hold(passLock);
  return passThreads.count(tid) != 0;
}

// Step 4: the files received from the cloud that no pass holds.
void removeReceivedFiles(const char *dataDir, unsigned self) {
  DIR *dir = opendir(dataDir);
  if (!dir) return;
  const size_t prefix = strlen(datadir::kCloudReceivedPrefix);
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir))
    if (strncasecmp(e->d_name, datadir::kCloudReceivedPrefix, prefix) == 0 && !belongsToOtherPass(e->d_name, self))
      names.push_back(e->d_name);
  closedir(dir);
  for (const std::string &name : names) {
    const std::string path = joinPath(dataDir, name.c_str());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) platform::removeFile(path.c_str());
  }
}

std::string absolute(const char *path) {
  if (path[0] == '/' || path[0] == '\0') return path;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? joinPath(cwd, path) : std::string(path);
}

// The command output, up to its first kOutputRead bytes.
std::string commandOutput(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while (text.size() < kOutputRead && (n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// The program's name in the report: the file name of argv[0].
std::string programName(const std::vector<std::string> &argv) {
  if (argv.empty()) return "";
  const size_t slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

bool hasDisplayName(void *context) {
  const RouterContext *c = static_cast<RouterContext *>(context);
  return !isEmpty(readSmallTxt(c->config->dataDir, datadir::kDisplayName, 1));
}

// The backlog brake: more than kRouterBacklogMax received files waiting.
bool backlogged(const char *dir) {
  return !isEmpty(dir) && countDirEntries(dir, datadir::kCloudReceivedPrefix) > kRouterBacklogMax;
}

// The directories of the settings that an item's command writes into (the
// HL7 output and the export directory), each opened when first needed,
// without a link on the way, and held while the command runs: the command
// gets the pinned path of the opened directory, never its name.
struct ItemDirectories {
  const EdgeConfig &config;
  const EdgeState &state;
  std::unique_ptr<SettingDirectory> hl7Output, exportDir;

  const SettingDirectory &open(std::unique_ptr<SettingDirectory> &slot, const char *path) {
    if (!slot) slot.reset(new SettingDirectory(config, state, path));
    return *slot;
  }
  // The pinned path of the HL7 output directory; "" when it cannot be used.
  std::string output() { return open(hl7Output, config.hl7OutputDir).pinned(); }
  // The value of the template's export directory: "" without one, null
  // when the one of the settings cannot be used.
  const char *exportValue() {
    if (isEmpty(config.exportDir)) return "";
    const SettingDirectory &dir = open(exportDir, config.exportDir);
    if (!dir.usable()) return nullptr;
    exportPinned = dir.pinned();
    return exportPinned.c_str();
  }
  std::string exportPinned;
};

RouterCommand outputProblem() {
  RouterCommand command;
  command.problem = "the HL7 output directory cannot be opened without a link on the way";
  return command;
}

struct Pass {
  Pass(const EdgeConfig &c, const EdgeState &s, platform::WorkerPass &p) : config(c), state(s), pass(p) {}

  const EdgeConfig &config;
  const EdgeState &state;
  platform::WorkerPass &pass;
  const std::string dataDir = absolute(config.dataDir);
  PassThread thread;

  void verbose(const char *format, const std::string &a) const {
    if (state.verbose) fprintf(stderr, format, a.c_str());
  }
  void log(const std::string &text) const { sendLog(dataDir.c_str(), text.c_str(), state.verbose, state.quiet); }
  // Whether the cloud took the report (an answer that is no refusal).
  bool done(int id, const std::string &failure) const {
    const char *answer =
        sendDicomDone(dataDir.c_str(), id, failure.empty() ? nullptr : failure.c_str(), state.verbose, state.quiet);
    return !isEmpty(answer) && strcmp(answer, kVerbError) != 0;
  }

  // The received file of the item, or "" after the fetches failed (the
  // item then reported).
  std::string fetch(const QueueItem &item) const {
    char text[256];
    for (int count = 0;; ++count) {
      const std::string path = getDicom(dataDir.c_str(), item.uri.c_str(), state.verbose, state.quiet);
      if (!path.empty() && path != kVerbError && fileExists(path.c_str(), "")) {
        verbose("Skyvar:  getDicom() finished and dropped this file %s\n", path);
        return path;
      }
      snprintf(text, sizeof text,
               "Skyvar:  router loop FAILED:  getDicom() did not drop a local file for id=%d (count=%d)\n", item.id,
               count);
      if (count == kFetchRetries) {
        done(item.id, text);
        return "";
      }
      log(text);
      platform::sleepMs(kFetchPauseMs);
    }
  }

  // Step 8: the AE title in the file's own letter case and the host.
  void destination(std::string *aeTitle, std::string *host) const {
    *host = config.routeHost;
    std::string text;
    const std::string path = joinPath(dataDir.c_str(), datadir::kDestination);
    if (platform::readPlainFile(path, kDestinationsMax, &text) && !trimmedString(text).empty()) {
      const Destination d = findDestination(text, *aeTitle);
      if (d.found) {
        *aeTitle = d.aeTitle;
        if (d.hasHost) *host = d.host;
      }
    }
    verbose("Skyvar:  aetitle = %s\n", *aeTitle);
  }

  // Step 9.3: the measurement definitions, fetched when missing.
  RouterCommand measurementCommand(const std::string &file, ItemDirectories &dirs) const {
    RouterCommand command;
    const char *stored = readSmallTxt(dataDir.c_str(), datadir::kAccount, 1);
    const std::string account = isEmpty(stored) ? "" : unprotectText(stored);
    if (!isUsableAccountCode(account)) {
      command.problem = "the account code is missing or no plain name";
      return command;
    }
    char name[256];
    snprintf(name, sizeof name, kMeasurementDefinitions, account.c_str());
    const std::string definitions = joinPath(dataDir.c_str(), name);
    if (!fileHasData(dataDir.c_str(), name)) {
      const std::string url =
          downloadServerUrl(dataDir.c_str(), std::string(kMeasurementDefinitionsPath) + account + ".tsv");
      if (downloadFile(config.processDir, url, definitions, kMeasurementDefinitionsMax)) {
        verbose("Measurement file (%s) downloaded successfully\n", definitions);
      } else {
        const std::string line = platform::shellCommand({joinPath(config.processDir, "download"), url, definitions});
        std::string text(line.size() + sizeof kDownloadFailed, '\0');
        text.resize(static_cast<size_t>(snprintf(&text[0], text.size(), kDownloadFailed, line.c_str())));
        log(text);
        verbose("Skyvar:  Command Failed (%s)\n", line);
      }
    }
    const std::string output = dirs.output();
    if (output.empty()) return outputProblem();
    command.argv = {joinPath(config.processDir, "measurewire"), "--skyvar", "--type", state.interfaceTypeText,
                    "--data-dir", dataDir, "--process-dir", config.processDir, definitions, file, output};
    return command;
  }

  RouterCommand compose(const std::string &file, const std::string &aeTitle, const std::string &host,
                        ItemDirectories &dirs) const {
    if (fileHasData(dataDir.c_str(), datadir::kDicomCommand))
      return templateCommand(dataDir.c_str(), file, dirs.exportValue());
    if (state.pdfToHl7 && (!state.srToHl7 || !isStructuredReport(file.c_str()))) {
      const std::string output = dirs.output();
      if (output.empty()) return outputProblem();
      RouterCommand command;
      command.argv = {joinPath(config.processDir, "reportwire"), "-v", "--skyvar", "--data-dir", dataDir, "--type",
                      state.interfaceTypeText, "--process-dir", config.processDir, "--cache-dir",
                      absolute(config.hl7CacheDir), file, output};
      return command;
    }
    if (state.srToHl7) return measurementCommand(file, dirs);
    return senderCommand(config, aeTitle, host, file);
  }

  int run(const std::vector<std::string> &argv, const std::vector<std::string> &environment) const {
    platform::RunLimits limits;
    limits.seconds = kRouterCommandSeconds;
    limits.fileBytes = kRouterCommandFileBytes;
    limits.environment = environment;
    const std::string output = joinPath(dataDir.c_str(), datadir::kRouterToolOutput);
    return platform::runProgram(argv, output, output, limits);
  }

  // Steps 9 to 11 for a received DICOM file; the failure text, or "".
  std::string deliver(const QueueItem &item, const std::string &file) const {
    std::string aeTitle = item.aeTitle, host;
    destination(&aeTitle, &host);
    ItemDirectories dirs{config, state, nullptr, nullptr, ""};
    const RouterCommand command = compose(file, aeTitle, host, dirs);
    char failure[512];
    snprintf(failure, sizeof failure, kCommandFailed, aeTitle.c_str(), item.id, host.c_str(), config.routePort);
    if (command.argv.empty()) {
      verbose("Skyvar:  Command Failed (%s)\n", command.problem);
      // The administrator's template is refused: the cloud hears why.
      if (command.fromTemplate) log("Skyvar:  router loop FAILED:  " + command.problem + "\n");
      return std::string(failure) + command.problem;
    }
    std::vector<std::string> argv = command.argv;
    verbose("Skyvar:  Command composed:  %s\n", platform::shellCommand(argv));
    int status = run(argv, command.environment);
    if (status != 0 && command.sender) {
      argv = tracingSenderCommand(argv);
      verbose("Skyvar:  Command composed:  %s\n", platform::shellCommand(argv));
      status = run(argv, command.environment);
    }
    if (status == 0) {
      if (state.verbose) fputs("Skyvar:  Command Succeeded\n", stderr);
      return "";
    }
    const std::string line = platform::shellCommand(argv);
    verbose("Skyvar:  Command Failed (%s)\n", line);
    writeTxt(dataDir.c_str(), datadir::kRouterBatch, (line + "\n").c_str());
    // The output may quote the patient's values: the cloud hears only the
    // sender's refusals and how the rest looks; the output stays in the
    // data directory, never in the trace.
    const std::string report = commandOutputReport(
        command.fromTemplate ? "the command of " + std::string(datadir::kDicomCommand) : programName(argv),
        commandOutput(joinPath(dataDir.c_str(), datadir::kRouterToolOutput)));
    if (!report.empty()) sendLog(dataDir.c_str(), report.c_str(), 0, state.quiet);
    return failure;
  }

  void run() {
    int lastId = 0;
    for (;;) {
      if (backlogged(config.queueDir)) return;
      {
        const SettingDirectory exportDir(config, state, config.exportDir);
        if (backlogged(exportDir.pinned().c_str())) return;
      }
      int transport = 1;
      const std::string answer = queryNextDicom(dataDir.c_str(), state.verbose, state.quiet, &transport);
      // The cloud answered that nothing is queued: it offers none of the
      // delivered items any more (their reports were taken, even where the
      // answer to a report never came back), so their marks go.
      if (answer.empty() && transport == 0) removeDeliveryMarks();
      if (answer.empty()) return;
      removeReceivedFiles(dataDir.c_str(), thread.tid);
      QueueItem item;
      std::string problem;
      const QueueAnswer kind = parseQueueAnswer(answer, &item, &problem);
      if (kind == kQueueMalformed) reportMalformed(problem);
      if (kind != kQueueItem || item.id == lastId) return;

      const std::string file = fetch(item);
      lastId = item.id;
      if (file.empty()) return;
      if (isDicomFile(file.c_str(), "") != 1) {
        char text[160];
        snprintf(text, sizeof text, "Skyvar:  router loop FAILED:  non-DICOM file received for id=%d\n", item.id);
        done(item.id, text);
        platform::removeFile(file.c_str());
        return;
      }
      verbose("Skyvar:  %s confirmed to be DICOM\n", file);
      // An item delivered whose report never reached the cloud (refused,
      // or the process ended in between) comes again: it is reported, not
      // delivered a second time. The mark holds the item's URI, so that an
      // id the cloud gives to another object later is delivered.
      char markName[64];
      snprintf(markName, sizeof markName, datadir::kRouterDelivered, item.id);
      const std::string mark = joinPath(dataDir.c_str(), markName);
      std::string marked;
      std::string failure;
      if (platform::readPlainFile(mark, kUriMarkMax, &marked) && marked == item.uri) {
        verbose("Skyvar:  %s was delivered before; its report is sent again\n", std::to_string(item.id));
      } else {
        failure = deliver(item, file);
        if (failure.empty() && !writeTxt(dataDir.c_str(), markName, item.uri.c_str()))
          log("Skyvar:  router loop:  cannot write " + std::string(markName) + "\n");
      }
      if (done(item.id, failure)) platform::removeFile(mark.c_str());
      platform::removeFile(file.c_str());
      verbose("Skyvar:  File %s is removed\n", file);
      if (!pass.isCurrent()) return;
      pass.markAlive();
    }
  }

  // The marks of delivered items (DELIVERED.<id>).
  void removeDeliveryMarks() const {
    DIR *dir = opendir(dataDir.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    const size_t prefix = sizeof kDeliveredPrefix - 1;
    while (struct dirent *e = readdir(dir)) {
      const char *id = e->d_name + prefix;
      if (strncmp(e->d_name, kDeliveredPrefix, prefix) == 0 && *id && strspn(id, "0123456789") == strlen(id))
        names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string &name : names) {
      const std::string path = joinPath(dataDir.c_str(), name.c_str());
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) platform::removeFile(path.c_str());
    }
  }

  // An answer without a usable id cannot be reported as an item: the
  // cloud hears of it once, not at every pass.
  void reportMalformed(const std::string &problem) const {
    static std::mutex lock;
    static std::string last;
    std::lock_guard<std::mutex> hold(lock);
    if (problem == last) return;
    last = problem;
    log("Skyvar:  router loop FAILED:  the queue answer cannot be used: " + problem + "\n");
  }
};

}  // namespace

RouterCommand templateCommand(const char *dataDir, const std::string &file, const char *exportDir) {
  RouterCommand command;
  command.fromTemplate = true;
  std::string text;
  struct stat st;
  const std::string path = joinPath(dataDir, datadir::kDicomCommand);
  if (!platform::readWholePlainFile(path, kTemplateMax, &text, &st)) {
    command.problem = "DICOM_COMMAND.txt is no regular file of at most 64 KiB";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    command.problem = "DICOM_COMMAND.txt may be written by group or others; it is not run";
  } else {
    // The line break ends a here-document whose end line is the template's
    // last.
    const TemplateScript read = substituteTemplate(trimmedString(text) + "\n");
    if (!read.problem.empty()) {
      command.problem = "DICOM_COMMAND.txt is not run: " + read.problem;
    } else if (!exportDir && read.script.find(kTemplateVariables[2]) != std::string::npos) {
      command.problem = "DICOM_COMMAND.txt is not run: it names the export directory, which cannot be opened now";
    } else {
      // The template runs in the data directory.
      const std::string script = std::string("cd -- \"${") + kTemplateVariables[1] + "}\" || exit 125\n" + read.script;
      command.argv = {"/bin/sh", "-c", script, "sh"};
      const std::string values[] = {file, dataDir, exportDir ? exportDir : ""};
      for (int v = 0; v < 3; ++v) command.environment.push_back(std::string(kTemplateVariables[v]) + "=" + values[v]);
    }
  }
  return command;
}

RouterCommand senderCommand(const EdgeConfig &config, const std::string &aeTitle, const std::string &host,
                            const std::string &file) {
  RouterCommand command;
  command.sender = true;
  if (!isUsableAeTitle(aeTitle)) {
    command.problem = "the AE title is no usable AE title";
  } else if (host.empty()) {
    command.problem = "no destination host (neither -C nor dest.QR.txt names one)";
  } else if (!isUsableHost(host)) {
    command.problem = "the destination host is no host name or address";
  } else {
    const std::string dataDir = absolute(config.dataDir);
    command.argv = {joinPath(config.processDir, "dcmsend"),
                    "-v",
                    "-nuc",
                    "--dict-path",
                    joinPath(dataDir.c_str(), datadir::kDictionary),
                    "--aetitle",
                    kRouterAeTitle,
                    "--call",
                    aeTitle,
                    host,
                    std::to_string(config.routePort),
                    file};
  }
  return command;
}

std::vector<std::string> tracingSenderCommand(const std::vector<std::string> &argv) {
  std::vector<std::string> out;
  for (const std::string &a : argv) {
    if (a == "-v") out.insert(out.end(), {"-ll", "trace", "-dn"});
    else out.push_back(a);
  }
  return out;
}

bool routerWanted(const EdgeConfig &config, const EdgeState &state) {
  return state.pdfToHl7 || state.srToHl7 ||
         (!isEmpty(config.routeHost) && !datadir::flagSet(config.dataDir, datadir::kClientVp6)) ||
         state.interfaceType == kInterfaceDownlink || datadir::flagSet(config.dataDir, datadir::kPostScript);
}

void routerLoop(platform::WorkerPass &pass) {
  const RouterContext &context = *static_cast<RouterContext *>(pass.context());
  Pass(*context.config, *context.state, pass).run();
}

platform::SupervisorPlan routerPlan(RouterContext *context) {
  platform::SupervisorPlan plan;
  plan.pass = routerLoop;
  plan.context = context;
  plan.passStack = kPassStack;
  plan.firstPauseMs = kFirstPauseMs;
  plan.sliceMs = kSliceMs;
  plan.staleSeconds = kStaleSeconds;
  plan.nextPauseMs = kNextPauseMs;
  plan.mayStart = hasDisplayName;
  plan.gatePauseMs = kGatePauseMs;
  // A second pass beside a slow one would take its item again: the cloud
  // offers it until the report.
  plan.oneAtATime = true;
  return plan;
}

void startRouter(EdgeConfig &config, EdgeState &state) {
  if (!routerWanted(config, state)) return;
  static RouterContext context;
  context.config = &config;
  context.state = &state;
  // The supervisor lives as long as the process.
  auto *supervisor = new platform::Supervisor(routerPlan(&context));
  supervisor->start(kSupervisorStack);
}
