#include "edgehub/sharing/sharing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "core/dicom/attrprobe.h"
#include "core/dicom/dicomfile.h"
#include "core/link/filechannel.h"
#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/base/strings.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/road/process.h"
#include "edgehub/road/quarantine.h"
#include "edgehub/road/queues.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/sharing/sharetext.h"
#include "edgehub/road/treefiles.h"
#include "edgehub/road/workcopy.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

using platform::joinPath;

namespace {

constexpr char kExportKind[] = "Export";
constexpr char kPreshareKind[] = "Export-Pre";
constexpr char kSuccess[] = "success";
// A wait list holds one path per line.
constexpr char kWaitListSeparator = '\n';
// The bound of one tagpeek run.
constexpr unsigned kTagpeekSeconds = 300;
constexpr size_t kNameMax = 255;

constexpr char kNotExportFile[] =
    "Skyvar:  Sharing list entry %d is no file of the export directory; it is neither sent nor deleted";
constexpr char kNoValidUid[] =
    "Skyvar:  Sharing list entry %d is a DICOM file without a valid SOP Instance UID; it stays and is not shared";
constexpr char kKept[] =
    "Skyvar:  Sharing list entry %d was neither uploaded nor kept as a copy; it stays and is not shared";
constexpr char kMaybeRepeat[] =
    "Skyvar:  Sharing request %s is sent again: the cloud did not answer its last send and may have taken it";
constexpr char kListEntry[] = "Skyvar:  Sharing list entry %d ";
constexpr char kPicture[] = "Skyvar:  A picture of a picture set ";
constexpr char kNoValidPictureUid[] = "is a DICOM file without a valid SOP Instance UID";
// A picture's private copy in the export work directory: this, and the
// end of the picture's name.
constexpr char kPictureCopyPrefix[] = "picture.";
constexpr size_t kPictureCopyNameKept = 200;
// The progress of a sharing request: sent, and no answer yet; once, or
// again after the cloud was told that it may come twice.
constexpr char kUnanswered[] = "unanswered";
constexpr char kSentOnce[] = "once";
constexpr char kSentAgain[] = "again";

bool exists(const std::string &path) { return platform::pathExists(path.c_str()); }
bool hasData(const std::string &path) { return fileHasData(path.c_str(), "") != 0; }
long long sizeOf(const std::string &path) { return fileSize(path.c_str(), ""); }

// The whole file (NUL bytes read as blanks), "" when there is none. Read
// into the heap rather than the scratch ring: a list may be long.
std::string fileText(const std::string &path) {
  char *text = ReadTxt(path.c_str(), "");
  if (isEmpty(text)) return "";
  std::string out = text;
  free(text);
  return out;
}

std::string realPathOf(const char *path) {
  char *real = realpath(path, nullptr);
  const std::string out = real ? real : "";
  free(real);
  return out;
}

std::string percentEncoded(const std::string &text) {
  char *encoded = urlEncode(text.c_str(), 1);
  std::string out = encoded ? encoded : "";
  free(encoded);
  return out;
}

std::string percentDecoded(std::string text) { return urlDecode(&text[0]); }

// A file as it is now: device, inode, size and time ("-" when there is
// none). Another file of the same path has another identity.
std::string identityOf(const struct stat &st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtime);
}

std::string fileIdentity(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return "-";
  return identityOf(st);
}

// What a handler has done so far with one sharing list or picture set,
// kept in the data directory ("sharing.<hash>.progress.txt") and written
// through at every step. A run that was killed halfway goes on from there:
// a file whose upload was confirmed is not sent again, an upload that may
// or may not have arrived is made again under the same UID, and the
// request keeps its name. The first line names the file it belongs to (its
// path, device, inode, size and time): a new file of the same path starts
// afresh.
class Progress {
 public:
  // identity: the file's as fileIdentity gives it.
  Progress(const char *dataDir, const std::string &path, const std::string &identity) : dataDir_(dataDir) {
    identity_ = percentEncoded(path + " " + identity);
    char name[64];
    snprintf(name, sizeof name, "sharing.%u.progress.txt", hashText(identity_.c_str()));
    name_ = name;
    const std::string text = fileText(joinPath(dataDir, name));
    size_t at = text.find('\n');
    if (at == std::string::npos || text.compare(0, at, identity_) != 0) return;
    while (++at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) entries_[percentDecoded(line.substr(0, blank))] = percentDecoded(line.substr(blank + 1));
      at = end;
    }
  }

  std::string get(const std::string &key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? "" : it->second;
  }
  void set(const std::string &key, const std::string &value) {
    entries_[key] = value;
    std::string text = identity_ + "\n";
    for (const auto &e : entries_) text += percentEncoded(e.first) + " " + percentEncoded(e.second) + "\n";
    writeTxt(dataDir_, name_.c_str(), text.c_str());
  }
  void remove() { deleteFile(dataDir_, name_.c_str()); }

 private:
  const char *dataDir_;
  std::string identity_, name_;
  std::map<std::string, std::string> entries_;
};

// The states of an entry in the progress file: "<state> <uid> <identity of
// the source>[ <copy>]".
constexpr char kSending = 'U';  // upload begun under this UID
constexpr char kSent = 'D';     // the cloud confirmed it
constexpr char kWaiting = 'W';  // a verified copy waits in the export directory

struct EntryState {
  char state = 0;
  std::string uid, source, copy;
};

EntryState parseState(const std::string &text) {
  EntryState e;
  if (text.size() < 3 || text[1] != ' ') return e;
  e.state = text[0];
  std::string rest = text.substr(2);
  size_t blank = rest.find(' ');
  e.uid = rest.substr(0, blank);
  rest = blank == std::string::npos ? "" : rest.substr(blank + 1);
  blank = rest.find(' ');
  e.source = rest.substr(0, blank);
  if (blank != std::string::npos) e.copy = rest.substr(blank + 1);
  return e;
}

std::string stateText(char state, const std::string &uid, const std::string &source, const std::string &copy = "") {
  return std::string(1, state) + " " + uid + " " + source + (copy.empty() ? "" : " " + copy);
}

// Whether the part of a listed path below the export directory names the
// work of the scrubber or of this handler, or takes a way through "..".
bool ownWorkOrUp(const std::string &relative) {
  for (size_t at = 0; at <= relative.size();) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(at, slash - at);
    if (part == ".." || (at == 0 && part == kShareWorkDir) ||
        part.compare(0, strlen(datadir::kScrubRunDirPrefix), datadir::kScrubRunDirPrefix) == 0)
      return true;
    at = slash + 1;
  }
  return false;
}

// Copies the open file fd to target (created new); true when every byte of
// it, as big as it was when checked (size), is there.
bool copyOpenFile(int fd, long long size, const std::string &target) {
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = platform::copyOpenFile(fd, out) == size;
  if (close(out) != 0) ok = false;
  if (!ok) deleteFile(target.c_str(), "");
  return ok;
}

// Removes a file by the directory it was opened in, while that name is
// still the file: once more after a pause when it is still there, and
// moved into the delete directory when even that fails.
void removeOpened(const EdgeConfig &config, const platform::BeneathFile &file) {
  const char *name = file.name.c_str();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) platform::sleepMs(1000);
    if (!file.stillNamed() || unlinkat(file.dirFd, name, 0) == 0) return;
  }
  const int deleteDir = platform::openDirectory(config.deleteDir);
  if (deleteDir < 0) return;
  if (file.stillNamed()) platform::moveFileAt(file.dirFd, name, deleteDir, name, true);
  close(deleteDir);
}

// A copy of a file that cannot replace anything: written beside the work
// copies, then renamed into place only where no file is. True when the
// copy is there with the source's size.
bool placeCopy(const std::string &source, const std::string &target, const std::string &scratch) {
  const long long size = sizeOf(source);
  if (size <= 0 || copyFile(source.c_str(), scratch.c_str()) != 0 || sizeOf(scratch) != size ||
      moveFileNoReplace(scratch.c_str(), target.c_str()) != 0) {
    deleteFile(scratch.c_str(), "");
    return false;
  }
  return sizeOf(target) == size;
}

// ---- DICOM that is no DICOM file ----

// In the anonymising mode nothing leaves that the toolkit reads as DICOM
// unless it was processed, and the processing takes DICOM files only (a
// preamble and "DICM", or a meta group first). For a private copy that is
// no such file: "" when it may leave as it is, since the toolkit's reader
// finds no DICOM element in it (a JPEG, a PDF); otherwise why it may not,
// for the cloud: a data set without the file's header (that the toolkit
// reads all the same), or a file whose reading could not be completed.
std::string heldBack(const EdgeConfig &config, const std::string &copy) {
  std::string why;
  switch (readWithToolkit(copy, copy, config.dataDir, config.processDir, &why)) {
    case ToolkitRead::kNone:
      return "";
    case ToolkitRead::kElements:
      return "is DICOM without a DICOM file's header";
    case ToolkitRead::kUnfinished:
      break;
  }
  return "could not be tested for DICOM (" + why + ")";
}

// A private copy that may not leave goes into the quarantine, out of every
// upload's way, and the cloud hears where (what: the entry and why). true
// when it is kept there; otherwise it stays where it is, and the cloud
// hears that too.
bool keepInQuarantine(const EdgeConfig &config, const EdgeState &state, const std::string &copy,
                      const std::string &name, const std::string &what) {
  std::string kept;
  const int err = quarantine::admit(config.dataDir, copy, name, &kept);
  const std::string text = what + (err == 0 ? "; it is kept in quarantine as " + kept
                                            : std::string("; it cannot be put in quarantine (") + strerror(err) +
                                                  ") and stays");
  sendLog(config.dataDir, text.c_str(), state.verbose, state.quiet);
  return err == 0;
}

// ---- the sharing list ----

struct Entry {
  std::string source;  // the listed path
  std::string relative;  // its part below the export directory, "" when it has none
  std::string identity;  // of the file that was copied (fileIdentity's form)
  std::string work;    // its copy in the work directory, "" when it has none
  std::string uid;
  std::string suffix;  // of a non-DICOM file
  std::string reference;  // the queue reference of its copy, "" when none was written
  bool dicom = false;
  EntryState done;     // from an earlier run: sent or waiting
};

// Whether a listed file could be taken.
enum class Listed { kTaken, kGone, kRefused, kUncopied };

struct ListRun {
  const EdgeConfig &config;
  const EdgeState &state;
  platform::WorkerPass &pass;
  time_t referenceTime;
  // The export directory, in which every listed file is opened beneath it
  // without following links: the checks and the copy use that descriptor,
  // the removal opens it so again and takes only the file that was copied.
  int exportFd = -1;
  std::string exportReal;
  // The work directory as it lies in the export directory. This handler
  // makes it there for its owner only, so nobody else puts a name into it,
  // but others may exchange it for a link: the copies in it are named by
  // the pinned path of a descriptor opened beneath the export directory
  // (workDir), by this process and the tools alike. Only the queue
  // references name it as it lies, and a worker opens what they name
  // beneath the export directory again.
  std::string workListed;
  std::string workDir;
  int workFd = -1;

  ~ListRun() {
    if (exportFd >= 0) close(exportFd);
    if (workFd >= 0) close(workFd);
  }

  // The work directory through the export directory's descriptor, never
  // its name: "" without one.
  std::string workInExport() const {
    return exportFd < 0 ? "" : joinPath(pinnedPath(exportFd).c_str(), kShareWorkDir);
  }
  void removeWorkDir() const {
    if (exportFd >= 0) platform::removeTree(workInExport().c_str());
  }

  // A new, empty work directory of this process's own; false when there is
  // none.
  bool makeWorkDir() {
    if (exportFd < 0) return false;
    removeWorkDir();
    mkdir(workInExport().c_str(), 0700);
    workFd = platform::openBeneath(exportFd, kShareWorkDir, O_RDONLY | O_DIRECTORY);
    struct stat st;
    if (workFd < 0 || fstat(workFd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
    workDir = pinnedPath(workFd);
    return true;
  }

  std::string relativeOf(const std::string &path) const {
    std::string relative = platform::relativeBelow(config.exportDir, path);
    if (relative.empty() && !exportReal.empty()) relative = platform::relativeBelow(exportReal, path);
    return relative;
  }

  // Opens the listed file of e beneath the export directory and copies it
  // into the work directory as scratch; e.identity is then the file's.
  // Gone: missing or empty (not shared). Refused: no plain file of the
  // export directory, or the work of the scrubber or of this handler.
  // Uncopied: the copy could not be made.
  Listed copyListed(Entry &e, const std::string &scratch) const {
    if (e.relative.empty() || ownWorkOrUp(e.relative)) return Listed::kRefused;
    platform::BeneathFile file;
    // Not held up by a pipe that a list names.
    const int err = platform::openBeneathWithDirectory(exportFd, e.relative, O_RDONLY | O_NONBLOCK, &file);
    if (err == ENOENT || err == ENOTDIR) return Listed::kGone;
    struct stat st;
    if (err != 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Listed::kRefused;
    if (st.st_size == 0) return Listed::kGone;
    e.identity = identityOf(st);
    return copyOpenFile(file.fd, st.st_size, scratch) ? Listed::kTaken : Listed::kUncopied;
  }

  // Removes the listed file of e once it is done with, when its name below
  // the export directory (no link on the way) is still the file of
  // identity.
  void removeListed(const Entry &e, const std::string &identity) const {
    if (e.relative.empty() || ownWorkOrUp(e.relative)) return;
    platform::BeneathFile file;
    struct stat st;
    if (platform::openBeneathWithDirectory(exportFd, e.relative, O_RDONLY | O_NONBLOCK, &file) != 0 ||
        fstat(file.fd, &st) != 0 || identityOf(st) != identity)
      return;
    removeOpened(config, file);
  }

  bool processing() const { return state.anonymise || state.optimise || state.retain; }
  void log(const char *form, int j) const {
    char text[256];
    snprintf(text, sizeof text, form, j);
    sendLog(config.dataDir, text, state.verbose, state.quiet);
  }

  void tagpeek(const std::string &file, const std::string &studyUid) const {
    // Never a program of that name found elsewhere.
    if (isEmpty(config.processDir)) return;
    const std::vector<std::string> argv = {joinPath(config.processDir, "tagpeek"), "--dict-path",
                                           joinPath(config.dataDir, datadir::kDictionary), "--study-uid", studyUid,
                                           file};
    if (state.verbose) fprintf(stderr, "Skyvar:  Command composed:  %s\n", platform::shellCommand(argv).c_str());
    platform::RunLimits limits;
    limits.seconds = kTagpeekSeconds;
    platform::runProgram(argv, "", "", limits);
  }

  // Waits until the reference of an entry is settled: true when this
  // handler removed it (no worker took it) or the worker that took it is
  // done with the file; false when the worker kept it too long.
  bool settleReference(const std::string &reference) const {
    const std::string claimed = reference + kReferenceClaimSuffix;
    for (unsigned waited = 0;; ++waited) {
      if (unlink(reference.c_str()) == 0) return true;
      // Renamed in one step, so one of the two names is always there
      // while a worker holds it.
      if (!exists(claimed) && !exists(reference)) return true;
      if (waited >= kReferenceWaitSeconds) return false;
      platform::sleepMs(1000);
      pass.markAlive();
    }
  }

  // The name of an entry's copy before its UID is known.
  std::string scratchOf(int j) const {
    char name[64];
    snprintf(name, sizeof name, "%010u.%06d.source", static_cast<unsigned>(referenceTime), j);
    return joinPath(workDir.c_str(), name);
  }

  // The work copy of an entry, from its scratch copy, and for a DICOM file
  // its tagging; false when the copy cannot be put in place.
  bool prepare(Entry &e, int j, const std::string &scratch, const std::string &studyUid) {
    char name[160];
    snprintf(name, sizeof name, "%010u.%06d.%s%s", static_cast<unsigned>(referenceTime), j, e.uid.c_str(),
             e.dicom ? ".dcm" : e.suffix.c_str());
    e.work = joinPath(workDir.c_str(), name);
    if (moveFileNoReplace(scratch.c_str(), e.work.c_str()) != 0 || !hasData(e.work)) {
      deleteFile(scratch.c_str(), "");
      e.work.clear();
      return false;
    }
    if (e.dicom) tagpeek(e.work, studyUid);
    return true;
  }

  // The queue reference of entry j (2 and on) for a processing worker.
  void preQueue(Entry &e, int j) {
    char name[160];
    snprintf(name, sizeof name, "%010u.%06d.%s.REF", static_cast<unsigned>(referenceTime), j, e.uid.c_str());
    const int workers = config.workerCount;
    const std::string queue = workerQueueDir(config, workers > 1 ? j % workers + 1 : 0);
    const std::string reference = joinPath(queue.c_str(), name);
    const std::string listed = joinPath(workListed.c_str(), e.work.substr(e.work.rfind('/') + 1).c_str());
    if (writeTxt(reference.c_str(), "", listed.c_str())) e.reference = reference;
  }

  // Uploads (or keeps as a copy) one prepared entry. The copy's path goes
  // to copy when one was kept. false when the file stays where it is.
  bool send(Entry &e, const SharingList &list, const char *kind, bool *dropped, std::string *copy) {
    const EdgeConfig &c = config;
    bool later = false;
    int unprocessed = 0;
    if (e.dicom && processing()) {
      if (!e.reference.empty() && !settleReference(e.reference)) return false;
      // The copy is processed here also when a worker did it already: a
      // processed file passes again at once, and a worker that could not
      // take the file leaves it as it was.
      const int result = processFile(c, state, e.work.c_str(), "", 0, referenceTime, &unprocessed);
      if (result == kProcessLater) {
        later = true;
      } else if (result != 0 && state.anonymise) {
        *dropped = true;
        return false;
      }
    }
    if (!hasData(e.work)) return false;

    const std::string field = e.dicom ? e.uid + ".dcm" : fileMetadata(e.uid, e.suffix, list.patientInformation);
    if (!later && sendWFile(e.work.c_str(), field.c_str(), nullptr, kind, kind, c.dataDir, state.quiet,
                            e.dicom ? unprocessed : 0) == 0)
      return true;
    if (!hasData(e.work)) return false;

    // The upload failed, or the cloud could not be asked for the
    // processing: a copy in the export directory goes later, as an
    // ordinary export file, and the request waits for it.
    // It is put there through the export directory's descriptor; the wait
    // list names it as the settings name the directory.
    const std::string copyName = e.uid + (e.dicom ? ".dcm" : e.suffix);
    const std::string target = joinPath(c.exportDir, copyName.c_str());
    if (target == e.source) {
      *copy = target;
      return true;
    }
    const std::string placed = joinPath(pinnedPath(exportFd).c_str(), copyName.c_str());
    const std::string scratch = e.work + ".copy";
    if (e.dicom) {
      if (!placeCopy(e.work, placed, scratch)) return false;
    } else {
      // An info file without its copy is left by a killed run: it is ours.
      const std::string info = placed + ".info";
      if (exists(placed) || !writeTxt(info.c_str(), "", field.c_str())) return false;
      if (!placeCopy(e.work, placed, scratch)) {
        deleteFile(info.c_str(), "");
        return false;
      }
    }
    *copy = target;
    return true;
  }
};

}  // namespace

void handleSharingList(const ExportContext &context, platform::WorkerPass &pass, int dirFd, const std::string &dir,
                       const std::string &name, time_t referenceTime) {
  const EdgeConfig &config = *context.config;
  const EdgeState &state = *context.state;
  const std::string path = joinPath(dir.c_str(), name.c_str());
  // Read, and removed at the end, through this descriptor.
  platform::BeneathFile listFile;
  if (!openTreeFile(dirFd, name, &listFile)) return;

  SharingList list;
  std::string problem;
  if (!readSharingList(trimmedString(openFileText(listFile.fd)), &list, &problem)) {
    // The list holds patient data: only its name is printed.
    if (problem.empty())
      fprintf(stderr, "jsn parse failed %s\n", path.c_str());
    else
      fprintf(stderr, "Sharing list %s: %s; it stays\n", path.c_str(), problem.c_str());
    return;
  }

  Progress progress(config.dataDir, path, fileIdentity(listFile.fd));
  std::string requestName = progress.get("request");
  if (requestName.empty()) {
    // The list's name is cut so that the whole name fits a directory entry
    // (two ids of up to 10 digits, each with its point).
    char request[kNameMax + 1];
    const size_t room = kNameMax - 2 * 11 - strlen(kSharingRequestSuffix);
    snprintf(request, sizeof request, "%u.%u.%s.share", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(gettid()), name.substr(0, room).c_str());
    requestName = request;
    progress.set("request", requestName);
  }

  if (progress.get("written").empty()) {
    ListRun run{config, state, pass, referenceTime, openSettingDirectory(config, state, config.exportDir),
                realPathOf(config.exportDir), joinPath(config.exportDir, kShareWorkDir), "", -1};
    if (!run.makeWorkDir()) {
      fprintf(stderr, "Sharing list %s: no work directory of its own in the export directory; it waits\n",
              path.c_str());
      return;
    }
    const char *kind = list.preshare ? kPreshareKind : kExportKind;
    const int n = static_cast<int>(list.files.size());

    // Every entry is checked, copied and tagged before any reference is
    // written: a worker that takes a file early must find its tag in it.
    std::vector<Entry> entries(static_cast<size_t>(n));
    for (int j = 1; j <= n; ++j) {
      Entry &e = entries[j - 1];
      e.source = list.files[j - 1];
      e.relative = run.relativeOf(e.source);
      e.done = parseState(progress.get(std::to_string(j)));
      if (e.source.empty() || e.done.state == kSent || e.done.state == kWaiting) continue;
      // The file is read once, through the descriptor it was checked on;
      // what it is, is then told from that copy.
      const std::string scratch = run.scratchOf(j);
      const Listed listed = run.copyListed(e, scratch);
      if (listed == Listed::kGone) continue;  // missing or empty: not shared
      if (listed != Listed::kTaken) {
        run.log(listed == Listed::kRefused ? kNotExportFile : kKept, j);
        continue;
      }
      char uid[80];
      e.dicom = isDicomFile(scratch.c_str(), "");
      if (e.dicom) {
        // A DICOM file is only ever sent processed, under its UID.
        const char *read = getMediaSopInstanceUid(scratch.c_str(), uid, sizeof uid) ? trim(uid) : "";
        if (!isValidUid(read)) {
          deleteFile(scratch.c_str(), "");
          run.log(kNoValidUid, j);
          continue;
        }
        e.uid = read;
      } else {
        e.suffix = fileSuffix(e.source.substr(e.source.rfind('/') + 1));
        if (e.suffix.empty()) {  // no suffix: left untouched
          deleteFile(scratch.c_str(), "");
          continue;
        }
        const std::string why = state.anonymise ? heldBack(config, scratch) : "";
        if (!why.empty()) {
          // DICOM that the processing cannot take is not shared, as a
          // DICOM file that fails its processing is not: it leaves the
          // export tree for the quarantine as it came (or stays), and the
          // request leaves it out.
          char entry[64];
          snprintf(entry, sizeof entry, kListEntry, j);
          if (keepInQuarantine(config, state, scratch, e.source.substr(e.source.rfind('/') + 1), entry + why))
            run.removeListed(e, e.identity);
          deleteFile(scratch.c_str(), "");
          continue;
        }
        const bool again = e.done.state == kSending && e.done.source == e.identity;
        e.uid = again && isValidUid(e.done.uid.c_str()) ? e.done.uid : makeRandomUid();
      }
      if (!run.prepare(e, j, scratch, list.studyUid)) run.log(kKept, j);
    }
    if (run.processing())
      for (int j = 2; j <= n; ++j)
        if (entries[j - 1].dicom && !entries[j - 1].work.empty()) run.preQueue(entries[j - 1], j);

    std::vector<std::string> uids, waitList;
    for (int j = 1; j <= n; ++j) {
      pass.markAlive();
      Entry &e = entries[j - 1];
      if (e.done.state == kSent || e.done.state == kWaiting) {
        // Done by an earlier run that ended before the request was written.
        uids.push_back(e.done.uid);
        if (e.done.state == kWaiting) waitList.push_back(e.done.copy);
        // Its source goes unless it is the copy, or another file now.
        if (e.done.copy != e.source) run.removeListed(e, e.done.source);
        continue;
      }
      if (e.work.empty()) continue;
      const std::string &source = e.identity;
      progress.set(std::to_string(j), stateText(kSending, e.uid, source));
      bool dropped = false;
      std::string copy;
      if (run.send(e, list, kind, &dropped, &copy)) {
        progress.set(std::to_string(j), stateText(copy.empty() ? kSent : kWaiting, e.uid, source, copy));
        uids.push_back(e.uid);
        if (!copy.empty()) waitList.push_back(copy);
        if (copy != e.source) run.removeListed(e, source);
      } else if (dropped) {
        // The anonymising mode drops a file it cannot process (the reason
        // went to the cloud), as the export watcher does.
        run.removeListed(e, source);
      } else {
        run.log(kKept, j);
      }
      deleteFile(e.work.c_str(), "");
    }
    run.removeWorkDir();

    // The wait list first: a request without it would go before its copies.
    std::string waiting;
    for (const std::string &copy : waitList) waiting += (waiting.empty() ? "" : std::string(1, kWaitListSeparator)) + copy;
    if (!waiting.empty() && !writeTxt(config.dataDir, requestName.c_str(), waiting.c_str())) return;
    if (!writeTreeFile(dirFd, requestName, sharingRequest(list, uids))) return;
    progress.set("written", "1");
  }

  // The list goes only once its request is written, so a run killed before
  // that makes the same request again, and one killed after never does.
  removeOpened(config, listFile);
  if (!listFile.stillNamed()) progress.remove();
  pass.markAlive();
}

// ---- the sharing request ----

void handleSharingRequest(const ExportContext &context, int dirFd, const std::string &dir, const std::string &name) {
  const EdgeConfig &config = *context.config;
  const EdgeState &state = *context.state;
  const std::string waitListPath = joinPath(config.dataDir, name.c_str());
  const std::string waiting = trimmedString(fileText(waitListPath));
  if (!waiting.empty()) {
    // The copies it names lie in the export directory: each is looked up
    // beneath it, never through a link.
    const SettingDirectory exportDir(config, state, config.exportDir);
    if (!exportDir.usable()) return;  // nothing can be told now
    bool pending = false;
    for (size_t at = 0; at <= waiting.size() && !pending;) {
      size_t end = waiting.find(kWaitListSeparator, at);
      if (end == std::string::npos) end = waiting.size();
      const std::string relative = exportDir.relativeOf(waiting.substr(at, end - at));
      platform::BeneathFile copy;
      struct stat st;
      pending = !relative.empty() &&
                platform::openBeneathWithDirectory(exportDir.fd(), relative, O_RDONLY | O_NONBLOCK, &copy) == 0 &&
                fstat(copy.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
      at = end + 1;
    }
    if (pending)
      writeTxt(waitListPath.c_str(), "", waiting.c_str());  // renews its time
    else if (time(nullptr) - fileModTime(waitListPath.c_str(), "") > kWaitListSettleSeconds)
      deleteFile(waitListPath.c_str(), "");
    return;
  }

  const std::string path = joinPath(dir.c_str(), name.c_str());
  platform::BeneathFile requestFile;
  if (!openTreeFile(dirFd, name, &requestFile)) return;
  const std::string request = trimmedString(openFileText(requestFile.fd));
  if (!isSharingRequest(request)) {
    fprintf(stderr, "Sharing request %s is no sharing request; it is not sent\n", path.c_str());
    return;
  }
  // The request carries nothing by which the cloud could tell a repeat, so
  // one that the cloud took without answering (the service killed, the link
  // lost) is sent again. The mark written before each send tells the next
  // one that it may be such a repeat, and the cloud hears of it (once while
  // no answer comes).
  Progress progress(config.dataDir, path, fileIdentity(requestFile.fd));
  const std::string unanswered = progress.get(kUnanswered);
  if (unanswered == kSentOnce) {
    char text[512];
    snprintf(text, sizeof text, kMaybeRepeat, name.c_str());
    sendLog(config.dataDir, text, state.verbose, state.quiet);
  }
  progress.set(kUnanswered, unanswered.empty() ? kSentOnce : kSentAgain);
  int status = 1;
  const char *answer = sendJsonRequest(config.dataDir, request.c_str(), state.verbose, state.quiet, &status);
  if (answer && strcasecmp(answer, kSuccess) == 0) {
    removeOpened(config, requestFile);
    progress.remove();
  } else if (status == 0) {
    progress.remove();  // the cloud answered: it did not take it
  }
}

// ---- the picture set ----

namespace {

// How one picture of a set went: sent (the cloud confirmed it), kept in
// the quarantine, or left for a later pass.
enum class PictureSent { kSent, kKept, kStays };

// One picture of a set in the anonymising mode. A private copy of it is
// tested and sent, never the picture itself, which its writer may change
// in between. A picture goes as it is, with the set's patient information
// under the new UID uid; a DICOM file goes as a sharing list sends one:
// processed, under its SOP Instance UID and ".dcm"; other DICOM, and a
// file whose test could not be completed, goes into the quarantine. The
// upload begun and confirmed is noted in progress under key.
PictureSent sendPictureCopy(const EdgeConfig &config, const EdgeState &state, int fd, const std::string &path,
                            const std::string &picture, const std::string &info, const std::string &uid,
                            time_t referenceTime, Progress &progress, const std::string &key,
                            const std::string &identity) {
  const size_t cut = picture.size() > kPictureCopyNameKept ? picture.size() - kPictureCopyNameKept : 0;
  WorkCopy work(config.dataDir, kPictureCopyPrefix + picture.substr(cut));
  if (!work.make(fd)) return PictureSent::kStays;
  const int copy = work.open();
  if (copy < 0) return PictureSent::kStays;
  auto keep = [&](const std::string &why) {
    return keepInQuarantine(config, state, work.path(), picture, kPicture + why) ? PictureSent::kKept
                                                                                : PictureSent::kStays;
  };
  if (!isDicomFd(copy)) {
    const std::string why = heldBack(config, work.path());
    int rc = 1;
    if (why.empty()) {
      progress.set(key, stateText(kSending, uid, identity));
      rc = sendLocalFileFd(copy, path.c_str(), fileMetadata(uid, ".jpg", info).c_str(), kExportKind, kExportKind,
                           config.dataDir, state.quiet);
    }
    close(copy);
    if (!why.empty()) return keep(why);
    if (rc != 0) return PictureSent::kStays;
    progress.set(key, stateText(kSent, uid, identity));
    return PictureSent::kSent;
  }
  char read[80];
  const std::string sopUid = getMetaElementFd(copy, read, sizeof read, 0x0003) ? trim(read) : "";
  close(copy);
  if (!isValidUid(sopUid.c_str())) return keep(kNoValidPictureUid);
  progress.set(key, stateText(kSending, sopUid, identity));
  int unprocessed = 0;
  const int result = processFile(config, state, work.path().c_str(), "", 0, referenceTime, &unprocessed);
  // Not processed now (the cloud out of reach): a later pass.
  if (result == kProcessLater) return PictureSent::kStays;
  // Not processed at all: the processing kept it in the quarantine and
  // told the cloud why.
  if (result != 0) return PictureSent::kKept;
  const int processed = work.open();
  if (processed < 0) return PictureSent::kStays;
  const int rc = sendWFileFd(processed, path.c_str(), (sopUid + ".dcm").c_str(), nullptr, kExportKind, kExportKind,
                   config.dataDir, state.quiet, unprocessed);
  close(processed);
  if (rc != 0) return PictureSent::kStays;
  progress.set(key, stateText(kSent, sopUid, identity));
  return PictureSent::kSent;
}

}  // namespace

// Every name of the set's directory is looked up from the descriptor it
// was scanned by, never through a link: each picture is opened once, and
// sent and removed through that descriptor.
void handlePictureSet(const ExportContext &context, platform::WorkerPass &pass, int dirFd, const std::string &dir,
                      const std::string &name, time_t referenceTime) {
  const EdgeConfig &config = *context.config;
  const EdgeState &state = *context.state;
  const std::string kstPath = joinPath(dir.c_str(), name.c_str());

  std::string info;
  const std::string infoText = treeFileText(dirFd, kPictureSetInfo);
  if (!infoText.empty()) {
    info = patientInformationLine(trimmedString(infoText));
    if (info.empty()) {
      fprintf(stderr, "Picture set %s: %s is no JSON object; the set waits\n", dir.c_str(), kPictureSetInfo);
      return;
    }
  } else {
    platform::BeneathFile kstFile;
    if (!openTreeFile(dirFd, name, &kstFile)) return;
    const int fd = fcntl(kstFile.fd, F_DUPFD_CLOEXEC, 0);
    FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
      if (fd >= 0) close(fd);
      return;
    }
    Memory pool;
    KeyValues<char> kst;
    const int status = kst.load(file, &pool, '=');
    fclose(file);
    if (status != kReadLineEnd) {
      fprintf(stderr, "Picture set %s: %s %s; the set waits\n", dir.c_str(), name.c_str(), readLineProblem(status));
      return;
    }
    const std::string text = pictureSetInfo(kst, makeRandomUid(), time(nullptr));
    if (text.empty() || !writeTreeFile(dirFd, kPictureSetInfo, text)) return;
    info = patientInformationLine(text);
  }

  std::vector<std::string> pictures;
  for (const std::string &entry : treeNames(dirFd))
    if (entry.size() > 4 && strcasecmp(entry.c_str() + entry.size() - 4, ".jpg") == 0) pictures.push_back(entry);

  struct stat kstNow;
  Progress progress(config.dataDir, kstPath,
                    fstatat(dirFd, name.c_str(), &kstNow, AT_SYMLINK_NOFOLLOW) == 0 ? identityOf(kstNow) : "-");
  int found = 0;
  bool complete = true;
  for (const std::string &picture : pictures) {
    const std::string path = joinPath(dir.c_str(), picture.c_str());
    // A link or anything else that is no file, or the work of the scrubber
    // or of the sharing lists, is no picture of the set.
    platform::BeneathFile file;
    if (ownWorkOrUp(platform::relativeBelow(config.exportDir, path)) || !openTreeFile(dirFd, picture, &file)) continue;
    ++found;
    const std::string key = "jpg " + picture;
    const std::string identity = fileIdentity(file.fd);
    // What an earlier run did applies to the same picture only.
    EntryState earlier = parseState(progress.get(key));
    if (earlier.source != identity) earlier = EntryState();
    if (earlier.state != kSent) {
      const std::string uid =
          earlier.state == kSending && isValidUid(earlier.uid.c_str()) ? earlier.uid : std::string(makeRandomUid());
      PictureSent sent = PictureSent::kStays;
      if (state.anonymise) {
        sent = sendPictureCopy(config, state, file.fd, path, picture, info, uid, referenceTime, progress, key,
                               identity);
      } else {
        progress.set(key, stateText(kSending, uid, identity));
        const std::string field = fileMetadata(uid, ".jpg", info);
        if (sendLocalFileFd(file.fd, path.c_str(), field.c_str(), kExportKind, kExportKind, config.dataDir,
                            state.quiet) == 0) {
          progress.set(key, stateText(kSent, uid, identity));
          sent = PictureSent::kSent;
        }
      }
      if (sent == PictureSent::kStays) {
        complete = false;
        pass.markAlive();
        continue;
      }
    }
    removeOpened(config, file);
    pass.markAlive();
  }

  if (found > 0 && complete) {
    platform::BeneathFile kstFile;
    if (openTreeFile(dirFd, name, &kstFile)) removeOpened(config, kstFile);
    unlinkat(dirFd, kPictureSetInfo, 0);
    progress.remove();
  }
}

// ---- routing ----

void handleSideFile(const ExportContext &context, platform::WorkerPass &pass, int dirFd, const std::string &dir,
                    const std::string &name, time_t referenceTime) {
  auto endsWith = [&](const char *suffix) {
    const size_t n = strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (endsWith(kSharingListSuffix))
    handleSharingList(context, pass, dirFd, dir, name, referenceTime);
  else if (endsWith(kSharingRequestSuffix))
    handleSharingRequest(context, dirFd, dir, name);
  else if (endsWith(kPictureSetFile))
    handlePictureSet(context, pass, dirFd, dir, name, referenceTime);
}
