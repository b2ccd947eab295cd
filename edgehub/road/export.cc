#include "edgehub/road/export.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/link/filechannel.h"
#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/dicom/safename.h"
#include "core/base/strings.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/road/process.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/sharing/sharing.h"
#include "edgehub/road/treefiles.h"
#include "edgehub/road/workcopy.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "platform/paths.h"
#include "platform/sync.h"

using platform::joinPath;

static int removeNamed(int dirFd, const char *name) { return unlinkat(dirFd, name, 0) == 0 ? 0 : errno; }
int (*exportRemove)(int dirFd, const char *name) = removeNamed;

namespace {

constexpr int kYoungFileSeconds = 7;
constexpr time_t kStudyHoldSeconds = 2699;
constexpr time_t kReportHoldSeconds = 5399;

// An abandoned pass may still be finishing the file in hand when its
// replacement starts: both would stage into the same name, or handle the
// same sharing list. One entry's upload steps, or one side file's
// handling, run at a time.
std::mutex uploadLock;

bool endsWithCi(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}
bool endsWithCs(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
bool beginsCi(const std::string &text, const char *prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}
// A marker: the suffix after at least one other character.
bool isMarker(const std::string &name, const char *suffix) {
  return name.size() > strlen(suffix) && endsWithCi(name, suffix);
}

bool exists(const std::string &path) { return fileExists(path.c_str(), ""); }

bool isSideFile(const std::string &name) {
  return endsWithCs(name, ".kst") || endsWithCs(name, ".info") || endsWithCs(name, kSharingRequestSuffix) ||
         endsWithCs(name, kSharingListSuffix);
}

std::string trimmedText(const std::string &path) {
  char *t = readSmallTxt(path.c_str(), "", 1);
  return t ? t : "";
}

std::vector<std::string> splitAt(const std::string &text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Whether the regular file name in dirFd holds data (a link does not count).
bool treeFileHasData(int dirFd, const std::string &name) {
  platform::BeneathFile file;
  struct stat st;
  return openTreeFile(dirFd, name, &file) && fstat(file.fd, &st) == 0 && st.st_size > 0;
}

std::string trimmedTreeText(int dirFd, const std::string &name) { return trimmedString(treeFileText(dirFd, name)); }

// Whether the file open as fd begins with "MSH|".
bool isHl7Fd(int fd) {
  char head[4];
  return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && memcmp(head, "MSH|", 4) == 0;
}

time_t modTimeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

// The staging copy of one entry, in the scanned directory: made from the
// entry's descriptor into a new file that no link can stand in for, and
// kept open; every later step reads that descriptor.
struct Staging {
  int dirFd = -1;
  std::string name;
  int fd = -1;
  ~Staging() {
    if (fd >= 0) close(fd);
  }
  // The copy goes while its name is still the copy; anything put in its
  // place is left to the next pass.
  void remove() const {
    if (fd >= 0 && namesOpenFile(dirFd, name, fd)) unlinkat(dirFd, name.c_str(), 0);
  }
};

struct Scan {
  const ExportContext &ctx;
  int rootFd;  // the export directory, as this pass opened it
  const EdgeConfig &config;
  const EdgeState &state;
  const std::string &filter;
  platform::WorkerPass &pass;
  time_t referenceTime;

  void log(const char *text) const { sendLog(config.dataDir, text, state.verbose, state.quiet); }
  bool processing() const { return state.anonymise || state.optimise || state.retain; }

  // Upload steps of the file open in file (its name in dir, open as
  // file.dirFd); true when they reached step 7 or later (the alive stamp
  // is then refreshed).
  bool upload(const std::string &dir, const platform::BeneathFile &file) const;
};

bool Scan::upload(const std::string &dir, const platform::BeneathFile &file) const {
  const char *dataDir = config.dataDir;
  const bool reportExport = state.interfaceType == kInterfaceReportExport;
  const int dirFd = file.dirFd;
  const std::string &name = file.name;
  const std::string path = joinPath(dir.c_str(), name.c_str());
  const std::string stagingName = std::string(kStagingName) + filter;
  const std::string stagingPath = joinPath(dir.c_str(), stagingName.c_str());
  const std::string infoName = name + ".info";

  if (state.verbose) fprintf(stderr, "FileExport:  File found with correct suffix:  %s\n", name.c_str());

  // 2. The staging copy; every upload is made from it. A staging copy left
  // by a stopped run, or its scrub's moved-aside input, is no export data.
  if (name == stagingName || name == stagingName + datadir::kScrubInputSuffix) {
    unlinkat(dirFd, name.c_str(), 0);
    return false;
  }
  Staging staging;
  staging.dirFd = dirFd;
  staging.name = stagingName;
  auto stage = [&] {
    unlinkat(dirFd, stagingName.c_str(), 0);
    return copyIntoTree(file.fd, dirFd, stagingName);
  };
  staging.fd = stage();
  if (staging.fd < 0) {
    struct stat st;
    if (fstatat(dirFd, stagingName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      deleteFile(config.deleteDir, stagingName.c_str());
      platform::moveFileAt(dirFd, stagingName.c_str(), AT_FDCWD, joinPath(config.deleteDir, stagingName.c_str()).c_str(),
                           true);
    }
    staging.fd = stage();
    if (staging.fd < 0) {
      char text[1200];
      snprintf(text, sizeof text, "Skyvar:  send_dir Loop, Cannot move file (%s) to (%s)", path.c_str(),
               stagingPath.c_str());
      log(text);
      return false;
    }
  }

  // 3. The upload name.
  std::string uploadName = name;
  if ((filter.empty() || filter == ".dcm") && name.find(".dcm~") == std::string::npos) {
    char uid[80];
    if (getMetaElementFd(staging.fd, uid, sizeof uid, 0x0003) && !isEmpty(uid)) uploadName = std::string(uid) + ".dcm";
  }

  const time_t age = time(nullptr) - modTimeOf(file.fd);

  // 4. Report-Export: a capture waits for its study in the HL7 output.
  struct stat marked;
  auto hasEntry = [&](const char *entry) { return fstatat(rootFd, entry, &marked, AT_SYMLINK_NOFOLLOW) == 0; };
  if (reportExport && (hasEntry("VP6") || (hasEntry("SFILES") && isDicomFd(staging.fd)))) {
    Memory pool;
    // The probes read the staging copy itself, by its descriptor. (In this
    // mode the HL7 output directory is the HL7 cache of the data directory.)
    const std::string staged = pinnedPath(staging.fd);
    const char *uid = getSecondaryCaptureStudyUid(staged.c_str(), dataDir, &pool, datadir::kExportBatch,
                                                  datadir::kExportToolOutput, dataDir, config.processDir);
    if (isEmpty(uid))
      uid = getPdfStudyUid(staged.c_str(), dataDir, &pool, datadir::kExportBatch, datadir::kExportToolOutput,
                           dataDir, config.processDir);
    if (!isEmpty(uid) && strchr(uid, '/') == nullptr && !exists(joinPath(config.hl7OutputDir, safeFileName(uid).c_str()))) {
      if (age <= kStudyHoldSeconds) {
        staging.remove();
        return false;
      }
      char text[200];
      snprintf(text, sizeof text, "Skyvar Secondary Capture (study not found): %.64s\n", uid);
      log(text);
    }
  }

  // 5. "Rep_" in front of a report PDF with an info side file.
  if (reportExport && uploadName.size() > 4 && endsWithCi(uploadName, ".pdf") && !beginsCi(uploadName, "Rep_") &&
      !beginsCi(uploadName, "CONV_") && treeFileHasData(dirFd, infoName)) {
    std::vector<std::string> pieces = splitAt(uploadName, '_');
    if (pieces.size() <= 3 && pieces[0].find('-') == std::string::npos) uploadName = "Rep_" + uploadName;
  }

  // 6. Report side data.
  std::string convertedName;
  const bool conv = beginsCi(uploadName, "CONV_") && uploadName.size() >= 4 && uploadName[uploadName.size() - 4] == '.';
  const bool rep = beginsCi(uploadName, "Rep_") && endsWithCi(uploadName, ".pdf");
  if (conv || rep) {
    std::vector<std::string> pieces = splitAt(uploadName, '_');
    if (reportExport && pieces.size() > 1) {
      const std::string &key = pieces[1];
      if (!exists(joinPath(config.hl7OutputDir, (safeFileName(key) + ".txt").c_str()))) {
        if (age <= kReportHoldSeconds) {
          staging.remove();
          return false;
        }
        char text[200];
        snprintf(text, sizeof text, conv ? "Skyvar CONV_ file not found: %.64s\n" : "Skyvar Rep_ file not found: %.64s\n",
                 key.c_str());
        log(text);
      }
      std::string info = trimmedText(joinPath(config.hl7OutputDir, (safeFileName(key) + ".info").c_str()));
      if (!info.empty()) writeTreeFile(dirFd, infoName, info);
    }
    if (!treeFileHasData(dirFd, infoName)) {
      char stamp[32];
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
      const size_t prefix = conv ? 5 : 4;
      std::string core = uploadName.size() > prefix + 4 ? uploadName.substr(prefix, uploadName.size() - prefix - 4) : "";
      convertedName = std::string(stamp) + "_" + core +
                      (conv ? "_SkyvarConv." + uploadName.substr(uploadName.size() - 3) : "_Voluson.pdf");
    }
  }

  // 7.
  struct stat staged;
  if (fstat(staging.fd, &staged) != 0 || staged.st_size == 0) return true;

  // 8. The second suffix test, on the upload name.
  if (!(filter.empty() || endsWithCi(uploadName, filter) || (filter == ".dcm" && isDicomFd(staging.fd)))) {
    staging.remove();
    return true;
  }

  // 9.
  std::string info = trimmedTreeText(dirFd, infoName);
  if (state.verbose) fprintf(stderr, "FileExport:  Before call to sendWFile, physicalFileName=%s\n", uploadName.c_str());

  // 10. Processing, of a copy of the staging copy out of others' reach.
  int unprocessed = 0;
  bool dropped = false;
  WorkCopy work(dataDir, stagingName);
  int uploadFd = staging.fd;
  int processedFd = -1;
  if (processing()) {
    const bool uploadRule = uploadName.find(kDicomUploadSuffix) != std::string::npos;
    // A name under the DICOM upload rule (".dcm~") says that the file was
    // processed elsewhere. In the anonymising mode only the file itself may
    // say so: it is processed as every other, and one that carries the
    // processed mark passes unchanged, so nothing is scrubbed twice. The
    // other modes take the name's word.
    if (!uploadRule || state.anonymise) {
      // A file that a processing queue passed on unprocessed carries the
      // mark in its name: its age is its own (the queue judged it by its
      // modification time, which the moves kept), not the time of this
      // scan, which would have it re-encoded here after all.
      time_t reference = referenceTime;
      if (name.find(kUnprocessedMark) != std::string::npos) reference = modTimeOf(file.fd);
      if (!work.make(staging.fd)) {
        // Never sent unprocessed for want of room to process it.
        staging.remove();
        return true;
      }
      int failed = processFile(config, state, work.path().c_str(), name.c_str(), 0, reference, &unprocessed);
      if (failed == kProcessLater) {
        // The cloud is out of reach: the file waits for a later pass.
        staging.remove();
        return true;
      }
      // Only the anonymising mode drops a file it cannot process (the
      // reason went to the cloud, and the copy is kept in the quarantine);
      // otherwise it goes out as it is.
      if (failed && state.anonymise) dropped = true;
      uploadFd = processedFd = work.open();
    }
    if (uploadRule) {
      size_t unp = uploadName.find(kUnprocessedMark);
      if (unp != std::string::npos) {
        unprocessed = 1;
        uploadName.resize(unp);
      }
    }
  }

  // 11. The upload.
  bool confirmed = false;
  if (!dropped) {
    const std::string &field = !info.empty() ? info : !convertedName.empty() ? convertedName : uploadName;
    if (uploadFd < 0)
      fprintf(stderr, "Input file %s cannot be found\n", stagingPath.c_str());
    else
      confirmed = sendWFileFd(uploadFd, stagingPath.c_str(), field.c_str(), uploadName.c_str(), "Export", "Export",
                              dataDir, state.quiet, unprocessed) == 0;
  }
  if (processedFd >= 0) close(processedFd);

  // 12. The file leaves the export tree only when the cloud confirmed it
  // (or refused it), or when the anonymising mode dropped it into the
  // quarantine; and only the file that
  // was staged: one put in its place meanwhile is another, for the next
  // pass.
  if (confirmed || dropped) {
    if (namesOpenFile(dirFd, name, file.fd) && exportRemove(dirFd, name.c_str()) != 0 &&
        namesOpenFile(dirFd, name, file.fd)) {
      deleteFile(config.deleteDir, name.c_str());
      platform::moveFileAt(dirFd, name.c_str(), AT_FDCWD, joinPath(config.deleteDir, name.c_str()).c_str(), true);
      if (state.verbose) fprintf(stderr, "FileExport:  DeleteFileW system call failed, permissions problem\n");
    }
    if (!info.empty()) unlinkat(dirFd, infoName.c_str(), 0);
  } else if (state.verbose) {
    fprintf(stderr, "FileExport:  call to sendWFile FAILED\n");
  }

  // 13.
  staging.remove();
  return true;
}

// Scans the directory open as dirFd (named dir) below the export directory
// open as rootFd; see FileExport.
void scanDirectory(const ExportContext &context, int rootFd, int dirFd, const std::string &dir,
                   const std::string &filter, platform::WorkerPass &pass, bool markedDirectory) {
  const EdgeConfig &config = *context.config;
  const EdgeState &state = *context.state;
  Scan scan{context, rootFd, config, state, filter, pass, time(nullptr)};
  // The listing is read whole first: the scan adds and removes names in
  // this directory (the staging copy), and each entry is handled once.
  const std::vector<std::string> entries = treeNames(dirFd);

  for (const std::string &name : entries) {
    if (!pass.isCurrent()) return;
    // A file that a move is still copying in is not whole yet.
    if (platform::isMoveTemporary(name.c_str())) continue;
    const std::string path = joinPath(dir.c_str(), name.c_str());
    // Every name is looked up in the directory as it was opened, never
    // through its path, which may lead elsewhere by now. A link is not
    // taken, wherever it leads: what the watcher takes it uploads and
    // deletes, and a link may lead out of the export tree (to files its
    // writers may not read, into the data directory) or into a loop. Nor is
    // anything that is neither file nor directory.
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    const bool isDir = S_ISDIR(st.st_mode);

    platform::BeneathFile file;
    if (!isDir) {
      time_t age = time(nullptr) - st.st_mtime;
      if (age > 0 && age <= kYoungFileSeconds) platform::sleepMs(static_cast<unsigned>(age) * 1000);
      // Opened once: its tests, the staging copy and its removal go
      // through this descriptor.
      if (!openTreeFile(dirFd, name, &file)) continue;
      if ((state.interfaceType == kInterfaceReportExport || state.interfaceType == kInterfaceScheduling) &&
          !isEmpty(config.hl7InputDir) && isHl7Fd(file.fd))
        continue;
      // Side files are handled anywhere in the export tree, whatever the
      // suffix filter: under ".dcm" no sharing list or picture set would
      // ever reach its handler otherwise.
      if (isSideFile(name)) {
        {
          std::lock_guard<std::mutex> hold(uploadLock);
          // The replacement of an abandoned pass may have handled it while
          // this one waited.
          if (!pass.isCurrent()) return;
          if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            handleSideFile(context, pass, dirFd, dir, name, scan.referenceTime);
        }
        pass.markAlive();
        continue;
      }
      bool matches = filter.empty() || name.size() <= filter.size() || endsWithCi(name, filter);
      if (!matches) {
        if (filter == ".dcm" && isDicomFd(file.fd)) {
          matches = true;
        } else {
          if (state.verbose) {
            if (filter == ".dcm")
              fprintf(stderr, "FileExport:  File found, suffix=.dcm, file is not DICOM\n");
            else
              fprintf(stderr, "FileExport:  File found, suffixes don't match (file=%s, suffix=%s)\n", name.c_str(),
                      filter.c_str());
          }
          continue;
        }
      }
      if (isMarker(name, ".DONE") || isMarker(name, ".STUCK")) {
        unlinkat(dirFd, name.c_str(), 0);
        continue;
      }
    }

    if (state.interfaceType == kInterfaceReportExport && !isEmpty(config.hl7InputDir) && endsWithCi(name, ".pdf") &&
        fstatat(dirFd, (name + ".info").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;

    if (isDir) {
      // The scrubber's own work, of a run now or of one that was killed:
      // patient data that is never export data. The same for the copies
      // that a sharing list is worked on in.
      if (name.compare(0, strlen(datadir::kScrubRunDirPrefix), datadir::kScrubRunDirPrefix) == 0) continue;
      if (name == kShareWorkDir && dir == config.exportDir) continue;
      // Opened beneath this one: exchanged for a link meanwhile, it is not
      // entered.
      const int sub = platform::openBeneath(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (sub < 0) continue;
      scanDirectory(context, rootFd, sub, path, filter, pass, name == "VP6" || name == "SFILES");
      close(sub);
      pass.markAlive();
      continue;
    }

    // The other files of a marked directory are the workstation's own:
    // only its side files (handled above) leave it.
    if (markedDirectory) {
      pass.markAlive();
      continue;
    }

    bool reached;
    {
      std::lock_guard<std::mutex> hold(uploadLock);
      // The replacement of an abandoned pass may have taken the file while
      // this one waited.
      if (!pass.isCurrent()) return;
      if (!namesOpenFile(dirFd, name, file.fd)) continue;
      reached = scan.upload(dir, file);
    }
    if (reached) pass.markAlive();
  }
}

}  // namespace

std::string exportSuffixFilter(const char *dataDir, bool anonymise) {
  std::string filter = readSmallTxt(dataDir, datadir::kExportSuffix, 1);
  if (filter.find('*') != std::string::npos) filter.clear();
  if (filter.size() > kSuffixFilterMax) filter.resize(kSuffixFilterMax);
  if (datadir::flagSet(dataDir, datadir::kStrictPseud) || anonymise) filter = ".dcm";
  return filter;
}

int FileExport(const ExportContext &context, const std::string &dir, const std::string &filter,
               platform::WorkerPass &pass, bool markedDirectory) {
  // The directory of the settings, opened for this pass without a link on
  // the way (a workstation's account owns the folder that holds it);
  // everything below it is looked up from here.
  const SettingDirectory root(*context.config, *context.state, dir);
  if (root.usable()) scanDirectory(context, root.fd(), root.fd(), dir, filter, pass, markedDirectory);
  return 0;
}

void exportIteration(platform::WorkerPass &pass) {
  const ExportContext &context = *static_cast<ExportContext *>(pass.context());
  std::string filter = exportSuffixFilter(context.config->dataDir, context.state->anonymise);
  FileExport(context, context.config->exportDir, filter, pass, false);
}

static bool hasDisplayName(void *context) {
  const ExportContext *c = static_cast<ExportContext *>(context);
  return !isEmpty(readSmallTxt(c->config->dataDir, datadir::kDisplayName, 1));
}

platform::SupervisorPlan exportPlan(ExportContext *context) {
  platform::SupervisorPlan plan;
  plan.pass = exportIteration;
  plan.context = context;
  plan.index = 0;
  plan.passStack = 16 * 1024;
  plan.firstPauseMs = 10000;
  plan.sliceMs = 1800000;
  plan.staleSeconds = 1800;
  plan.nextPauseMs = 10000;
  plan.mayStart = hasDisplayName;
  plan.gatePauseMs = 10000;
  return plan;
}

void startExportWatcher(EdgeConfig &config, EdgeState &state) {
  if (isEmpty(config.exportDir)) return;
  static ExportContext context;
  context.config = &config;
  context.state = &state;
  // The supervisor lives as long as the process.
  auto *supervisor = new platform::Supervisor(exportPlan(&context));
  supervisor->start(128 * 1024);
}
