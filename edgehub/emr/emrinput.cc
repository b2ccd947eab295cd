#include "edgehub/emr/emrinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/base/files.h"
#include "core/dicom/safename.h"
#include "core/base/strings.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/emr/emrinputtext.h"
#include "edgehub/road/export.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/road/treefiles.h"
#include "edgehub/sharing/sharing.h"
#include "edgehub/sharing/sharetext.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "platform/paths.h"

int (*reportStepFault)(const char *step) = nullptr;

namespace {

using platform::joinPath;

constexpr const char kSuccess[] = "success";
// The name a report is copied under: a PDF without its info side file,
// which the export watcher of Report-Export leaves alone.
constexpr const char kCopySuffix[] = ".part.pdf";

bool failed(const char *step) { return reportStepFault && reportStepFault(step) != 0; }

void cloudLog(const EdgeConfig &config, const EdgeState &state, const char *text) {
  sendLog(config.dataDir, text, state.verbose, state.quiet);
}

std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

// A message of the input directory. The EMR system's account writes that
// directory, so a name there may stand for another file a moment later (a
// link to a file only root may read, a pipe that never delivers): the
// message is opened once, relative to the directory's descriptor, without
// following a link and without waiting for a writer, and its text, its age,
// its removal and its hold all come from that descriptor.
struct InputMessage {
  platform::BeneathFile file;
  std::string text;  // trimmed
  time_t modified = 0;
};

// Opens and reads name of the directory open as dirFd. false when it is no
// plain file or too large to be a message (*problem says so), or, with
// onlyHl7, when it does not begin as an HL7 message (*problem stays empty).
bool openMessage(int dirFd, const std::string &name, bool onlyHl7, InputMessage *m, std::string *problem) {
  problem->clear();
  if (!openTreeFile(dirFd, name, &m->file)) {
    *problem = "is no plain file";
    return false;
  }
  if (onlyHl7 && !isHl7Fd(m->file.fd)) return false;
  std::string content;
  struct stat st;
  if (!platform::readWholePlainFd(m->file.fd, kHl7InputMax, &content, &st)) {
    *problem = "is larger than " + std::to_string(kHl7InputMax) + " bytes";
    return false;
  }
  for (char &c : content)
    if (c == '\0') c = ' ';
  m->text = trimmedString(content);
  m->modified = st.st_mtime;
  return true;
}

// Opens a message named by directory and name, as openMessage does; the
// directory is reached without a link on the way.
bool openMessageAt(const char *dir, const char *name, InputMessage *m) {
  const int dirFd = platform::openDirectoryNoLinks(dir);
  if (dirFd < 0) return false;
  std::string problem;
  const bool ok = openMessage(dirFd, name, false, m, &problem);
  close(dirFd);
  return ok;
}

// Deletes a message that is done with, when its name still stands for the
// file that was read (a message put there meanwhile under the same name is
// another one).
void removeMessage(const InputMessage &m) {
  if (m.file.stillNamed()) unlinkat(m.file.dirFd, m.file.name.c_str(), 0);
}

// Names that the service's own writers use while a file is being made:
// hidden names (files created whole), rewrite temporaries ("<name>.SV.<pid>"),
// the export watcher's staging copies and the report copies in the making.
bool isOwnTemporary(const std::string &name) {
  if (name.empty() || name[0] == '.') return true;
  if (name.compare(0, strlen(kStagingName), kStagingName) == 0) return true;
  if (name.size() > strlen(kCopySuffix) &&
      name.compare(name.size() - strlen(kCopySuffix), std::string::npos, kCopySuffix) == 0)
    return true;
  const size_t sv = name.rfind(".SV.");
  return sv != std::string::npos && sv + 4 < name.size() &&
         name.find_first_not_of("0123456789", sv + 4) == std::string::npos;
}

// The plain files of the directory open as dirFd (no links, no
// directories, no pipes), sorted by name.
std::vector<std::string> plainFiles(int dirFd) {
  std::vector<std::string> names;
  for (const std::string &name : treeNames(dirFd)) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool sameDirectory(const char *a, const char *b) {
  if (isEmpty(a) || isEmpty(b)) return false;
  const std::string ra = realPath(a), rb = realPath(b);
  return !ra.empty() && ra == rb;
}

// ---- the report document ----

enum class Document { kNone, kUsable, kMissing, kRefused };

// The report document, opened once beneath the report root it lies in and
// never through a link: every check, the copy, the delete and the hold go
// through this descriptor and the directory it was opened in, so that a
// name exchanged meanwhile cannot lead out of the roots.
struct OpenedDocument {
  Document state = Document::kNone;
  platform::BeneathFile file;
};

// The report roots as listed.
std::vector<std::string> listedReportRoots(const EdgeConfig &config) {
  std::vector<std::string> roots;
  const char *listed = readSmallTxt(config.dataDir, kReportRootsFile, 1);
  const std::vector<std::string> lines =
      isEmpty(listed) ? std::vector<std::string>{config.hl7InputDir} : splitString(listed, '\n');
  for (const std::string &line : lines) {
    const std::string dir = trimmedString(line);
    if (!dir.empty()) roots.push_back(dir);
  }
  return roots;
}

// Opens the document that a message names (an absolute path) beneath the
// first report root it lies below, as the root is listed or as it was
// opened. A root is opened without a link on its way (one reached through
// a link is no root: the cloud hears of it once). Usable: a non-empty
// plain file. Missing: no such file, or an empty one. Refused: anything
// else - outside every root, reached through a link or "..", no plain file.
void openDocument(const EdgeConfig &config, const EdgeState &state, const std::string &path, OpenedDocument *d) {
  if (path.empty()) return;
  bool missing = false;
  for (const std::string &listed : listedReportRoots(config)) {
    const SettingDirectory root(config, state, listed);
    const std::string relative = root.relativeOf(path);
    if (relative.empty()) continue;
    // Not held up by a pipe that a message names.
    const int err = platform::openBeneathWithDirectory(root.fd(), relative, O_RDONLY | O_NONBLOCK, &d->file);
    if (err == 0) break;
    missing = missing || err == ENOENT || err == ENOTDIR;
  }
  struct stat st;
  if (d->file.fd < 0) {
    d->state = missing ? Document::kMissing : Document::kRefused;
  } else if (fstat(d->file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    d->state = Document::kRefused;
  } else {
    d->state = st.st_size == 0 ? Document::kMissing : Document::kUsable;
  }
}

// Copies the opened document to target (created new); true when every
// byte is there.
bool copyDocument(const OpenedDocument &doc, const std::string &target) {
  const int in = doc.file.fd;
  struct stat st;
  bool ok = in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  const int out = ok ? open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
  ok = ok && out >= 0;
  const long long copied = ok ? platform::copyOpenFile(in, out) : -1;
  ok = ok && copied >= 0;
  ok = ok && fsync(out) == 0;
  // The size the copy has on disk is the size of the document.
  struct stat written;
  ok = ok && fstat(out, &written) == 0 && written.st_size == copied && copied == st.st_size;
  if (out >= 0 && close(out) != 0) ok = false;
  if (!ok && out >= 0) platform::removeFile(target.c_str());
  return ok;
}

// Deletes the document, by the directory it was opened in, when its name
// there is still the file that was opened.
void deleteDocument(const OpenedDocument &doc) {
  if (doc.file.stillNamed()) unlinkat(doc.file.dirFd, doc.file.name.c_str(), 0);
}

// Moves name of the directory open as fromDir into the holding directory
// without replacing another file.
void holdAt(const EdgeConfig &config, int fromDir, const std::string &name) {
  const std::string held = joinPath(config.dataDir, kHeldHl7Dir);
  mkdir(held.c_str(), 0700);
  const int heldFd = platform::openDirectory(held.c_str());
  if (heldFd < 0) return;
  std::string target = name;
  for (int i = 1; i < 1000 && platform::moveFileAt(fromDir, name.c_str(), heldFd, target.c_str(), false) == EEXIST; ++i)
    target = name + "." + std::to_string(i);
  close(heldFd);
}

// Moves a message of the input directory into the holding directory, as
// removeMessage deletes it.
void holdMessage(const EdgeConfig &config, const InputMessage &m) {
  if (m.file.stillNamed()) holdAt(config, m.file.dirFd, m.file.name);
}

// Moves the document into the holding directory, as deleteDocument does.
void holdDocument(const EdgeConfig &config, const OpenedDocument &doc) {
  if (doc.file.stillNamed()) holdAt(config, doc.file.dirFd, doc.file.name);
}

struct Study {
  std::string keyName;   // the key file in D
  std::string infoName;  // the info file in D
  std::string accession;
};

// The study of a report message, as the first of the three searches finds
// it; false when none does.
bool findStudy(const EdgeConfig &config, const EdgeState &state, const ReportFields &f, bool reportPresent,
               Study *out) {
  const char *d = config.hl7OutputDir;
  const std::string pid = safeFileName(f.patientId);
  auto keyFileOf = [&](const std::string &accession) { return pid + "-" + safeFileName(accession) + "-1.txt"; };
  auto infoOf = [](const std::string &key) { return "Info-" + safeFileName(key) + ".txt"; };

  if (!f.patientId.empty() && !f.accession.empty() && reportPresent) {
    const std::string keyName = keyFileOf(f.accession);
    const std::string key = readSmallTxt(d, keyName.c_str(), 1);
    if (!key.empty()) {
      *out = {keyName, infoOf(key), f.accession};
      return true;
    }
  }
  if (reportPresent) {
    for (const std::string &key : f.studyKeys) {
      if (fileHasData(d, infoOf(key).c_str())) {
        *out = {"UID-" + safeFileName(key) + ".txt", infoOf(key), f.accession};
        return true;
      }
    }
  }
  if (!f.patientId.empty() && f.accession.empty()) {
    const std::string keys = readSmallTxt(d, (pid + ".txt").c_str(), 1);
    if (!keys.empty() && keys.find('|') == std::string::npos) {
      if (state.verbose) fprintf(stderr, "Looking for pid-accession:  %s-%s\n", f.patientId.c_str(), "DEF");
      const std::string keyName = keyFileOf("DEF");
      const std::string key = readSmallTxt(d, keyName.c_str(), 1);
      if (!key.empty() && fileHasData(d, infoOf(key).c_str())) {
        *out = {keyName, infoOf(key), "DEF"};
        return true;
      }
    }
  }
  return false;
}

// Puts the report of uid in place: copy, wait list, request, info, rename.
// On a failure nothing of it is left and false is returned; *refused then
// says whether the export directory was reached through a link (the cloud
// heard of that already).
bool putReport(const EdgeConfig &config, const EdgeState &state, const OpenedDocument &doc, const std::string &uid,
               const std::string &request, bool waitForReport, const std::string &info, bool *refused) {
  // The export directory, reached without a link on the way, and written
  // through its descriptor; the wait list names the report as the settings
  // name the directory.
  const SettingDirectory exportDir(config, state, config.exportDir);
  *refused = exportDir.refused();
  if (!exportDir.usable()) return false;
  const std::string pinned = exportDir.pinned();
  const std::string pdfName = uid + ".pdf";
  const std::string copy = joinPath(pinned.c_str(), (uid + kCopySuffix).c_str());
  const std::string pdf = joinPath(pinned.c_str(), pdfName.c_str());
  const std::string shareName = uid + kSharingRequestSuffix;
  const std::string infoName = pdfName + ".info";

  bool ok = !failed("copy") && copyDocument(doc, copy);
  if (ok && waitForReport)
    ok = !failed("wait list") &&
         writeTxt(config.dataDir, shareName.c_str(), joinPath(config.exportDir, pdfName.c_str()).c_str());
  if (ok) ok = !failed("share") && writeTxt(pinned.c_str(), shareName.c_str(), request.c_str());
  if (ok) ok = !failed("info") && writeTxt(pinned.c_str(), infoName.c_str(), info.c_str());
  if (ok) ok = !failed("rename") && moveFileNoReplace(copy.c_str(), pdf.c_str()) == 0;
  if (ok) return true;
  platform::removeFile(copy.c_str());
  platform::removeFile(joinPath(pinned.c_str(), infoName.c_str()).c_str());
  platform::removeFile(joinPath(pinned.c_str(), shareName.c_str()).c_str());
  platform::removeFile(joinPath(config.dataDir, shareName.c_str()).c_str());
  return false;
}

}  // namespace

std::vector<std::string> reportRoots(const EdgeConfig &config) {
  std::vector<std::string> roots;
  for (const std::string &root : listedReportRoots(config)) {
    const int fd = platform::openDirectoryNoLinks(root.c_str());
    if (fd < 0) continue;
    close(fd);
    roots.push_back(root);
  }
  return roots;
}

namespace {

std::string worklistOf(const EdgeConfig &config, const InputMessage &m) {
  return worklistRequest(readWorklistEntry(m.text), readSmallTxt(config.dataDir, datadir::kHostName, 1));
}

ReportOutcome processReport(const EdgeConfig &config, const EdgeState &state, const char *dir, const InputMessage &m) {
  const char *name = m.file.name.c_str();
  const std::string &text = m.text;
  const ReportFields f = readReportFields(text);
  char line[4400];
  bool failureReported = false;

  OpenedDocument doc;
  openDocument(config, state, f.reportPath, &doc);
  if (doc.state == Document::kMissing) {
    snprintf(line, sizeof line, "processHl7Report:  FAILING Report from HL7 message is not on disk:  %.2024s\n",
             f.reportPath.c_str());
    cloudLog(config, state, line);
    failureReported = true;
  } else if (doc.state == Document::kRefused) {
    snprintf(line, sizeof line,
             "processHl7Report:  FAILING Report from HL7 message is no plain file inside the report directories:  "
             "%.2024s\n",
             f.reportPath.c_str());
    cloudLog(config, state, line);
    failureReported = true;
  }
  const bool reportPresent = doc.state == Document::kUsable;

  Study study;
  if (findStudy(config, state, f, reportPresent, &study)) {
    const std::string uid = makeRandomUid();
    const char *d = config.hl7OutputDir;
    const std::string key = readSmallTxt(d, study.keyName.c_str(), 1);
    std::string request;
    bool placeholder = false;
    if (!key.empty()) {
      const char *reply = getPreshare(config.dataDir, key.c_str(), state.verbose, state.quiet);
      const std::string answer = reply ? reply : "";  // a ring text
      if (!answer.empty() && answer != "error") {
        if (state.verbose) fprintf(stderr, "Found Preshare message:  %.2048s\n", answer.c_str());
        request = sharingRequestFromPreshare(trimmedString(answer), uid, &placeholder);
        if (!isSharingRequest(request)) {
          snprintf(line, sizeof line, "processHl7Report:  FAILING Preshare message is no sharing request for %s/%s (uid=%s)\n",
                   f.patientId.c_str(), study.accession.c_str(), key.c_str());
          cloudLog(config, state, line);
          failureReported = true;
          request.clear();
        }
      } else {
        snprintf(line, sizeof line, "processHl7Report:  FAILING Preshare message is missing for %s/%s (uid=%s) %.2048s\n",
                 f.patientId.c_str(), study.accession.c_str(), key.c_str(), text.c_str());
        cloudLog(config, state, line);
        failureReported = true;
      }
    }
    const char *infoText = readSmallTxt(d, study.infoName.c_str(), 1);
    const std::string info = isEmpty(infoText) ? "" : infoText;
    // Nothing is written before both the request and the info are there.
    if (!request.empty() && !info.empty() && reportPresent) {
      const std::string shareInfo = replaceAll(info.c_str(), "ADD_SOP_HERE", uid.c_str(), nullptr, 1);
      bool refused = false;
      if (!putReport(config, state, doc, uid, request, placeholder, shareInfo, &refused)) {
        if (refused) return ReportOutcome::kKeep;
        snprintf(line, sizeof line, "processHl7Report: Unable to copy report (%s) into %s/%s\n",
                 f.reportPath.c_str(), config.exportDir, (uid + ".pdf").c_str());
        cloudLog(config, state, line);
        return ReportOutcome::kKeep;
      }
      if (state.verbose) fprintf(stderr, "Share message dropped:  shareReport=%d\n", placeholder ? 1 : 0);
      deleteDocument(doc);
      if (study.accession == "DEF") deleteFile(d, study.infoName.c_str());
      if (state.verbose) fputs("Report dropped that will trigger sharing\n", stderr);
      return ReportOutcome::kDone;
    }
  }

  if (!failureReported) {
    snprintf(line, sizeof line, "processHl7Report:  FAILING processing file %s / %s (%d) : %.2048s\n", dir, name,
             static_cast<int>(text.size()), text.c_str());
    cloudLog(config, state, line);
  }
  if (time(nullptr) - m.modified > kReportGiveUpSeconds) {
    if (doc.state == Document::kUsable) holdDocument(config, doc);
    holdMessage(config, m);
    return ReportOutcome::kHeld;
  }
  return ReportOutcome::kKeep;
}

}  // namespace

std::string hl7OrderToWorklist(const EdgeConfig &config, const char *dir, const char *name) {
  InputMessage m;
  return openMessageAt(dir, name, &m) ? worklistOf(config, m) : "";
}

ReportOutcome processHl7Report(const EdgeConfig &config, const EdgeState &state, const char *dir, const char *name) {
  InputMessage m;
  return openMessageAt(dir, name, &m) ? processReport(config, state, dir, m) : ReportOutcome::kKeep;
}

void doHl7Input(const EdgeConfig &config, const EdgeState &state, int type) {
  const char *dir = config.hl7InputDir;
  if (isEmpty(dir)) return;
  // The EMR account owns the folder that holds the directory: it is opened
  // without a link on the way, or not at all.
  const SettingDirectory input(config, state, dir);
  if (!input.usable()) return;
  const int dirFd = input.fd();
  // Where the input directory is the export directory, its other files
  // are images and reports waiting for their upload.
  const bool onlyHl7 = type == kInterfaceReportExport || sameDirectory(dir, config.exportDir);
  for (const std::string &name : plainFiles(dirFd)) {
    if (isOwnTemporary(name)) continue;
    InputMessage m;
    std::string problem;
    if (!openMessage(dirFd, name, onlyHl7, &m, &problem)) {
      if (!problem.empty())
        fprintf(stderr, "doHl7Input:  %s/%s %s; it is left alone\n", dir, name.c_str(), problem.c_str());
      continue;
    }
    const std::string &text = m.text;
    char line[2600];
    snprintf(line, sizeof line, "doHl7Input:  processing file %s / %s (%d) : %.2048s\n", dir, name.c_str(),
             static_cast<int>(text.size()), text.c_str());
    cloudLog(config, state, line);

    if (type == kInterfaceReportExport) {
      if (processReport(config, state, dir, m) == ReportOutcome::kDone) removeMessage(m);
    } else if (type == kInterfaceCentricity || type == kInterfaceScheduling) {
      const std::string request = worklistOf(config, m);
      if (request.empty()) {
        cloudLog(config, state, "doHl7Input:  Invalid HL7 Checkin Message Received");
        removeMessage(m);
        continue;
      }
      const char *answer = sendJsonRequest(config.dataDir, request.c_str(), state.verbose, state.quiet);
      if (answer && strcasecmp(answer, kSuccess) == 0) removeMessage(m);
    }
  }
}
