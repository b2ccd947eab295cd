#include "edgehub/export.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "core/datadir.h"
#include "core/dicomfile.h"
#include "core/filechannel.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/safename.h"
#include "core/text.h"
#include "core/verbs.h"
#include "edgehub/process.h"
#include "edgehub/sharing.h"
#include "platform/paths.h"
#include "platform/sync.h"

using platform::joinPath;

int (*exportRemove)(const char *path) = platform::removeFile;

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
bool hasData(const std::string &path) { return fileHasData(path.c_str(), ""); }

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

time_t ageOf(const std::string &path) { return time(nullptr) - fileModTime(path.c_str(), ""); }

struct Scan {
  const ExportContext &ctx;
  const EdgeConfig &config;
  const EdgeState &state;
  const std::string &filter;
  platform::WorkerPass &pass;
  time_t referenceTime;

  void log(const char *text) const { sendLog(config.dataDir, text, state.verbose, state.quiet); }
  bool processing() const { return state.anonymise || state.optimise || state.retain; }

  // Upload steps of one file; true when they reached step 7 or later (the
  // alive stamp is then refreshed).
  bool upload(const std::string &dir, const std::string &name) const;
};

bool Scan::upload(const std::string &dir, const std::string &name) const {
  const char *dataDir = config.dataDir;
  const bool reportExport = state.interfaceType == kInterfaceReportExport;
  const std::string path = joinPath(dir.c_str(), name.c_str());
  const std::string stagingName = std::string(kStagingName) + filter;
  const std::string staging = joinPath(dir.c_str(), stagingName.c_str());
  const std::string infoPath = path + ".info";

  if (state.verbose) fprintf(stderr, "FileExport:  File found with correct suffix:  %s\n", name.c_str());

  // 2. The staging copy; every upload is made from it. A staging copy left
  // by a stopped run, or its scrub's moved-aside input, is no export data.
  if (path == staging || path == staging + datadir::kScrubInputSuffix) {
    deleteFile(path.c_str(), "");
    return false;
  }
  if (copyFile(path.c_str(), staging.c_str()) != 0) {
    deleteFile(staging.c_str(), "");
    if (exists(staging)) {
      deleteFile(config.deleteDir, stagingName.c_str());
      moveFile(staging.c_str(), joinPath(config.deleteDir, stagingName.c_str()).c_str());
    }
    if (copyFile(path.c_str(), staging.c_str()) != 0) {
      char text[1200];
      snprintf(text, sizeof text, "Skyvar:  send_dir Loop, Cannot move file (%s) to (%s)", path.c_str(),
               staging.c_str());
      log(text);
      return false;
    }
  }

  // 3. The upload name.
  std::string uploadName = name;
  if ((filter.empty() || filter == ".dcm") && name.find(".dcm~") == std::string::npos) {
    char uid[80];
    if (getMediaSopInstanceUid(staging.c_str(), uid, sizeof uid) && !isEmpty(uid)) uploadName = std::string(uid) + ".dcm";
  }

  // 4. Report-Export: a capture waits for its study in the HL7 output.
  if (reportExport && (exists(joinPath(config.exportDir, "VP6")) ||
                       (exists(joinPath(config.exportDir, "SFILES")) && isDicomFile(staging.c_str(), "")))) {
    Memory pool;
    const char *uid = getSecondaryCaptureStudyUid(staging.c_str(), dataDir, &pool, datadir::kExportBatch,
                                                  datadir::kExportToolOutput, dataDir, config.processDir);
    if (isEmpty(uid))
      uid = getPdfStudyUid(staging.c_str(), dataDir, &pool, datadir::kExportBatch, datadir::kExportToolOutput,
                           dataDir, config.processDir);
    if (!isEmpty(uid) && strchr(uid, '/') == nullptr && !exists(joinPath(config.hl7OutputDir, safeFileName(uid).c_str()))) {
      if (ageOf(path) <= kStudyHoldSeconds) {
        deleteFile(staging.c_str(), "");
        return false;
      }
      char text[200];
      snprintf(text, sizeof text, "Skyvar Secondary Capture (study not found): %.64s\n", uid);
      log(text);
    }
  }

  // 5. "Rep_" in front of a report PDF with an info side file.
  if (reportExport && uploadName.size() > 4 && endsWithCi(uploadName, ".pdf") && !beginsCi(uploadName, "Rep_") &&
      !beginsCi(uploadName, "CONV_") && hasData(infoPath)) {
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
        if (ageOf(path) <= kReportHoldSeconds) {
          deleteFile(staging.c_str(), "");
          return false;
        }
        char text[200];
        snprintf(text, sizeof text, conv ? "Skyvar CONV_ file not found: %.64s\n" : "Skyvar Rep_ file not found: %.64s\n",
                 key.c_str());
        log(text);
      }
      std::string info = trimmedText(joinPath(config.hl7OutputDir, (safeFileName(key) + ".info").c_str()));
      if (!info.empty()) writeTxt(infoPath.c_str(), "", info.c_str());
    }
    if (!hasData(infoPath)) {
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
  if (!hasData(staging)) return true;

  // 8. The second suffix test, on the upload name.
  if (!(filter.empty() || endsWithCi(uploadName, filter) || (filter == ".dcm" && isDicomFile(staging.c_str(), "")))) {
    deleteFile(staging.c_str(), "");
    return true;
  }

  // 9.
  std::string info = trimmedText(infoPath);
  if (state.verbose) fprintf(stderr, "FileExport:  Before call to sendWFile, physicalFileName=%s\n", uploadName.c_str());

  // 10. Processing of the staging copy.
  int unprocessed = 0;
  bool dropped = false;
  if (processing()) {
    size_t mark = uploadName.find(".dcm~");
    if (mark == std::string::npos) {
      // A file that a processing queue passed on unprocessed carries the
      // mark in its name: its age is its own (the queue judged it by its
      // modification time, which the moves kept), not the time of this
      // scan, which would have it re-encoded here after all.
      time_t reference = referenceTime;
      struct stat own;
      if (name.find(kUnprocessedMark) != std::string::npos && stat(path.c_str(), &own) == 0) reference = own.st_mtime;
      int failed = processFile(config, state, staging.c_str(), name.c_str(), 0, reference, &unprocessed);
      if (failed == kProcessLater) {
        // The cloud is out of reach: the file waits for a later pass.
        deleteFile(staging.c_str(), "");
        return true;
      }
      // Only the anonymising mode drops a file it cannot process (the
      // reason went to the cloud); otherwise it goes out as it is.
      if (failed && state.anonymise) dropped = true;
    } else {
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
    confirmed = sendWFile(staging.c_str(), field.c_str(), uploadName.c_str(), "Export", "Export", dataDir,
                          state.quiet, unprocessed) == 0;
  }

  // 12. The file leaves the PC only when the cloud confirmed it (or refused
  // it), or when the anonymising mode dropped it.
  if (confirmed || dropped) {
    if (exportRemove(path.c_str()) != 0 && exists(path)) {
      deleteFile(config.deleteDir, name.c_str());
      moveFile(path.c_str(), joinPath(config.deleteDir, name.c_str()).c_str());
      if (state.verbose) fprintf(stderr, "FileExport:  DeleteFileW system call failed, permissions problem\n");
    }
    if (!info.empty()) deleteFile(infoPath.c_str(), "");
  } else if (state.verbose) {
    fprintf(stderr, "FileExport:  call to sendWFile FAILED\n");
  }

  // 13.
  deleteFile(staging.c_str(), "");
  return true;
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
  const EdgeConfig &config = *context.config;
  const EdgeState &state = *context.state;
  Scan scan{context, config, state, filter, pass, time(nullptr)};
  // The listing is read whole first: the scan adds and removes names in
  // this directory (the staging copy), and each entry is handled once.
  std::vector<std::string> entries;
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(listing)) entries.push_back(e->d_name);
    closedir(listing);
  }

  for (const std::string &name : entries) {
    if (!pass.isCurrent()) return 0;
    if (name == "." || name == "..") continue;
    const std::string path = joinPath(dir.c_str(), name.c_str());
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // A link to a directory is not followed: it could lead out of the export
    // directory (whose files are uploaded and then deleted) or into a loop.
    if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
    const bool isDir = S_ISDIR(st.st_mode);

    if (!isDir) {
      time_t age = time(nullptr) - st.st_mtime;
      if (age > 0 && age <= kYoungFileSeconds) platform::sleepMs(static_cast<unsigned>(age) * 1000);
      if ((state.interfaceType == kInterfaceReportExport || state.interfaceType == kInterfaceScheduling) &&
          !isEmpty(config.hl7InputDir) && isHl7File(path.c_str(), ""))
        continue;
      // Side files are handled anywhere in the export tree, whatever the
      // suffix filter: under ".dcm" no sharing list or picture set would
      // ever reach its handler otherwise.
      if (isSideFile(name)) {
        {
          std::lock_guard<std::mutex> hold(uploadLock);
          // The replacement of an abandoned pass may have handled it while
          // this one waited.
          if (!pass.isCurrent()) return 0;
          if (exists(path)) handleSideFile(context, pass, dir, name, scan.referenceTime);
        }
        pass.markAlive();
        continue;
      }
      bool matches = filter.empty() || name.size() <= filter.size() || endsWithCi(name, filter);
      if (!matches) {
        if (filter == ".dcm" && isDicomFile(path.c_str(), "")) {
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
        deleteFile(path.c_str(), "");
        continue;
      }
    }

    if (state.interfaceType == kInterfaceReportExport && !isEmpty(config.hl7InputDir) && endsWithCi(name, ".pdf") &&
        !exists(path + ".info"))
      continue;

    if (isDir) {
      // The scrubber's own work, of a run now or of one that was killed:
      // patient data that is never export data. The same for the copies
      // that a sharing list is worked on in.
      if (name.compare(0, strlen(datadir::kScrubRunDirPrefix), datadir::kScrubRunDirPrefix) == 0) continue;
      if (name == kShareWorkDir && dir == config.exportDir) continue;
      FileExport(context, path, filter, pass, name == "VP6" || name == "SFILES");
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
      if (!pass.isCurrent()) return 0;
      if (!exists(path)) continue;
      reached = scan.upload(dir, name);
    }
    if (reached) pass.markAlive();
  }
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
