#include "edgehub/road/queues.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/road/process.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/road/treefiles.h"
#include "edgehub/road/waits.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "platform/paths.h"
#include "platform/sync.h"

using platform::joinPath;

namespace {

// Only the worker of Q deals; an abandoned worker of Q and its replacement
// may deal side by side for one file, hence atomic.
std::atomic<int> dealt{0};

bool endsWith(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool moveNoReplace(const std::string &from, const std::string &to) {
  return moveFileNoReplace(from.c_str(), to.c_str()) == 0;
}

bool isScrubWork(const std::string &name) {
  return endsWith(name, datadir::kScrubInputSuffix) ||
         name.compare(0, strlen(datadir::kScrubRunDirPrefix), datadir::kScrubRunDirPrefix) == 0;
}

// Pauses for the age of a file that is still being written (0 to 7 s old).
void waitForYoungEntry(time_t modTime) {
  time_t age = time(nullptr) - modTime;
  if (age > 0 && age <= kYoungFileSeconds) platform::sleepMs(static_cast<unsigned>(age) * 1000);
}

// Deals one entry of Q to the next worker queue; true when it left Q.
bool dealEntry(const EdgeConfig &config, const std::string &dir, const char *name, time_t modTime) {
  int n = dealt.load() + 1;
  if (n > config.workerCount) n = 1;
  dealt = n;
  char dealtName[300];
  snprintf(dealtName, sizeof dealtName, "%010u.%s", static_cast<unsigned>(modTime), name);
  const std::string from = joinPath(dir.c_str(), name);
  const std::string to = joinPath(workerQueueDir(config, n).c_str(), dealtName);
  // The move copies where a rename cannot, and a copy is never seen under
  // its name before it is whole.
  moveNoReplace(from, to);
  return !exists(from);
}

// The part of a referenced path after its last separator.
std::string lastName(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A file that is still there after its handling: once more after a pause,
// then it is marked and left alone for good.
void settleLeftover(const std::string &path) {
  if (!exists(path)) return;
  platform::sleepMs(1000);
  deleteFile(path.c_str(), "");
  if (exists(path)) writeTxt((path + kBadMarker).c_str(), "", kBadMarkerText);
}

// The file a reference names, opened once beneath the export directory
// (as configured, or as it resolves) without a link on the way, the
// directory's own way included, with the directory that holds it: others
// write the export tree, so the copy, the delete and the move over it go
// through these descriptors, never through the name again. false when it
// names no regular file there.
bool openReferenced(const EdgeConfig &config, const EdgeState &state, const std::string &referenced,
                    platform::BeneathFile *file) {
  if (isEmpty(config.exportDir) || referenced.empty() || referenced[0] != '/') return false;
  const SettingDirectory root(config, state, config.exportDir);
  const std::string relative = root.relativeOf(referenced);
  if (relative.empty()) return false;
  // Not held up by a pipe that a reference names.
  const int err = platform::openBeneathWithDirectory(root.fd(), relative, O_RDONLY | O_NONBLOCK, file);
  struct stat st;
  return err == 0 && fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the open file fd into dir as the new file name; true when every
// byte is there.
bool copyOpened(int fd, const std::string &dir, const std::string &name) {
  const int dirFd = platform::openDirectory(dir.c_str());
  if (dirFd < 0) return false;
  const int copy = copyIntoTree(fd, dirFd, name);
  close(dirFd);
  if (copy < 0) return false;
  close(copy);
  return true;
}

// False when the reference was gone (the sharing handler took it).
bool handleReference(const ProcessingContext &ctx, int index, const std::string &dir, const std::string &path,
                     time_t modTime) {
  // The reference is this worker's once it bears the claimed name; the
  // sharing handler that wrote it removes it instead when it comes to the
  // file first. Either way one of the two processes the file.
  const std::string claimed = path + kReferenceClaimSuffix;
  if (!moveNoReplace(path, claimed)) return false;
  char *content = readSmallTxt(claimed.c_str(), "", 1);
  const std::string referenced = content ? content : "";
  const std::string name = lastName(referenced);
  platform::BeneathFile file;
  const bool opened = !referenced.empty() && openReferenced(*ctx.config, *ctx.state, referenced, &file);
  if (!referenced.empty() && !opened && ctx.state->verbose)
    fprintf(stderr, "Reference file %s names a file outside the export directory; removed\n", path.c_str());
  if (opened && !name.empty()) {
    const std::string copy = joinPath(dir.c_str(), name.c_str());
    if (copy != referenced && !exists(copy) && copyOpened(file.fd, dir, name)) {
      const int result = processFile(*ctx.config, *ctx.state, copy.c_str(), "", index, modTime, nullptr);
      if (result == kProcessLater) {
        // The reference goes back for a later pass (or for the handler
        // that waits for it); the referenced file is untouched.
        deleteFile(copy.c_str(), "");
        moveNoReplace(claimed, path);
        return true;
      }
      if (result != 0) {
        // Its copy is kept in the quarantine. Only the file that was
        // copied goes, where it was opened.
        if (file.stillNamed()) unlinkat(file.dirFd, file.name.c_str(), 0);
        deleteFile(copy.c_str(), "");
      } else if (platform::moveFileAt(AT_FDCWD, copy.c_str(), file.dirFd, file.name.c_str(), true) != 0) {
        // A processed copy left in the queue would be taken for a received
        // file and exported on its own.
        deleteFile(copy.c_str(), "");
      }
    }
  }
  deleteFile(claimed.c_str(), "");
  return true;
}

// Moves the processed file at path into the export directory as name, or
// as name with the unprocessed mark when unprocessed; false when it stays
// in the queue for a later pass. A file there under its own name (an
// earlier copy of the same file, exported already), or under the name it
// would take, counts as moved: the caller removes this one and the export
// file stays. Any other failure (a full or read-only export file system, a
// share out of reach) keeps the file, whose processing then passes it at
// once next time, and the cloud is told once.
bool moveToExport(const ProcessingContext &ctx, const std::string &path, const std::string &name, bool unprocessed) {
  const EdgeConfig &config = *ctx.config;
  const std::string key = std::string("export\n") + path;
  // The export directory only as it is reached without a link (one that
  // is not is reported once where it is opened): the file waits here.
  const SettingDirectory exportDir(config, *ctx.state, config.exportDir);
  if (!exportDir.usable()) return false;
  struct stat st;
  const bool exported = fstatat(exportDir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string exportName = unprocessed ? name + kUnprocessedSuffix : name;
  const int err = exported ? EEXIST
                           : platform::moveFileAt(AT_FDCWD, path.c_str(), exportDir.fd(), exportName.c_str(), false);
  if (err == 0 || err == EEXIST) {
    waits::ends(key);
    return true;
  }
  if (ctx.state->verbose)
    fprintf(stderr, "Cannot move %s into the export directory (%s); it waits in the queue\n", path.c_str(),
            strerror(err));
  if (waits::begins(key)) {
    const std::string text = "Skyvar:  cannot move " + lastName(path) + " into the export directory (" +
                             strerror(err) + "); it stays in the queue for a later pass";
    sendLog(config.dataDir, text.c_str(), ctx.state->verbose, ctx.state->quiet);
  }
  return false;
}

// Handles one listed file; false when it was gone or is left alone (not
// DICOM), which does not count as a finished file.
bool handleQueueFile(const ProcessingContext &ctx, int index, const std::string &dir, const char *name) {
  const EdgeConfig &config = *ctx.config;
  const std::string path = joinPath(dir.c_str(), name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const time_t modTime = st.st_mtime;
  if (endsWith(path, kReferenceSuffix)) {
    // A claimed reference that could not be removed stays as it is: it is
    // no received file, and no worker takes it again.
    return handleReference(ctx, index, dir, path, modTime);
  }
  if (!isDicomFile(path.c_str(), "")) return false;  // stays in the queue untouched
  int unprocessed = 0;
  const int result = processFile(config, *ctx.state, path.c_str(), "", index, modTime, &unprocessed);
  if (result == kProcessLater) return true;  // stays in the queue for a later pass
  if (result == 0) {
    if (!isEmpty(config.exportDir) && !moveToExport(ctx, path, name, unprocessed != 0))
      return true;  // stays in the queue for a later pass
  } else {
    // Dropped: the processing moved it into the quarantine.
    deleteFile(path.c_str(), "");
  }
  settleLeftover(path);
  return true;
}

}  // namespace

std::string workerQueueDir(const EdgeConfig &config, int workerIndex) {
  if (workerIndex <= 0) return config.queueDir;
  return std::string(config.queueDir) + std::to_string(workerIndex);
}

int compareNames(const void *a, const void *b) {
  return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

int dealingCounter() { return dealt; }

void processingQueueWorker(platform::WorkerPass &pass) {
  const ProcessingContext &ctx = *static_cast<ProcessingContext *>(pass.context());
  const EdgeConfig &config = *ctx.config;
  const int index = pass.index();
  const std::string dir = workerQueueDir(config, index);
  const bool dealing = index == 0 && config.workerCount > 1;

  DIR *listing = opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> entries;
  while (struct dirent *e = readdir(listing)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(e->d_name);
  }
  closedir(listing);

  std::vector<std::string> names;
  for (const std::string &name : entries) {
    // The input of a scrub in hand and the scrubber's run directory are
    // the processing's own, and a move's temporary copy is not whole yet:
    // never dealt, never taken as a received file.
    if (isScrubWork(name) || platform::isMoveTemporary(name.c_str())) continue;
    const std::string path = joinPath(dir.c_str(), name.c_str());
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    waitForYoungEntry(st.st_mtime);
    if (dealing && dealEntry(config, dir, name.c_str(), st.st_mtime)) continue;
    if (S_ISDIR(st.st_mode) || exists(path + kBadMarker)) continue;
    names.push_back(name);
  }

  std::vector<const char *> order;
  for (const std::string &n : names) order.push_back(n.c_str());
  if (!order.empty()) qsort(order.data(), order.size(), sizeof(const char *), compareNames);

  for (const char *name : order) {
    bool finished;
    {
      // The whole handling of one file, its moves included, is one
      // processing of this index.
      std::lock_guard<std::recursive_mutex> hold(workingFilesLock(index));
      finished = handleQueueFile(ctx, index, dir, name);
    }
    if (!finished) continue;
    pass.markAlive();
    if (!pass.isCurrent()) return;
  }
}

platform::SupervisorPlan processingPlan(int workerIndex, ProcessingContext *context) {
  platform::SupervisorPlan plan;
  plan.pass = processingQueueWorker;
  plan.context = context;
  plan.index = workerIndex;
  plan.passStack = 32 * 1024;
  plan.firstPauseMs = 10000;
  plan.sliceMs = 1800000;
  plan.staleSeconds = 1800;
  plan.nextPauseMs = 5000;
  return plan;
}

void startProcessingSupervisors(EdgeConfig &config, EdgeState &state) {
  if (!state.anonymise && !state.optimise && !state.retain) return;
  // Supervisors live as long as the process.
  static ProcessingContext context;
  context.config = &config;
  context.state = &state;
  const int last = config.workerCount > 1 ? config.workerCount : 0;
  for (int i = 0; i <= last; ++i) {
    if (i > 0) mkdir(workerQueueDir(config, i).c_str(), 0700);
    auto *supervisor = new platform::Supervisor(processingPlan(i, &context));
    supervisor->start(256 * 1024);
  }
}
