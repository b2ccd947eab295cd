#include "edgehub/road/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/dicom/attrprobe.h"
#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "core/base/toolmessages.h"
#include "core/link/verbs.h"
#include "edgehub/road/quarantine.h"
#include "edgehub/road/waits.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/room.h"
#include "platform/sync.h"

using platform::joinPath;

const char *const kProcessKeywords[] = {"Manufacturer",  "Modality",  "SOPInstanceUID",
                                        "SOPClassUID",   "ManufacturerModelName",
                                        "NumberOfFrames", "ZorvikConsumerFormat",
                                        "PatientName",   "PatientID", "InstanceNumber", ""};

namespace {

constexpr const char kStructuredReportPrefix[] = "1.2.840.10008.5.1.4.1.1.88";
// The cloud's word that a capture cannot be cleaned (a fifth crop field
// beginning with "1") holds for every class whose UID begins with this:
// Secondary Capture and its multi-frame classes, and the visible-light
// classes beside them, whose text may lie anywhere in the picture.
constexpr const char kCaptureClassPrefix[] = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char kUntrustedDump[] =
    "Skyvar:  Anonymization Processing Loop, attribute dump not trusted; no processed mark counts, "
    "scrubbed as an image";
// A tool batch whose program was ended by a signal reports 128 and the
// signal's number (the shell's status, or ours when the shell itself was
// killed); the programs themselves exit with 0 or 1.
constexpr int kKilledStatus = 128;
// Scrubs of one file that a signal may end before it counts as failed.
constexpr int kScrubAttempts = 3;
// Passes of one file whose tool failed while a test write went through but
// little was free, or the tool itself named a disk error, before the
// failure counts as the file's.
constexpr int kRoomWaitPasses = 3;
// The errors by which a tool says that the disk stopped it.
constexpr int kDiskErrors[] = {ENOSPC, EDQUOT, EROFS};

// Per file, how many of its passes in a row ended one way.
class PassCounter {
 public:
  // The number of this pass.
  int count(const std::string &key) {
    std::lock_guard<std::mutex> hold(lock_);
    return ++counts_[key];
  }
  void forget(const std::string &key) {
    std::lock_guard<std::mutex> hold(lock_);
    counts_.erase(key);
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> counts_;
};

// Scrubs that a signal ended.
PassCounter killedScrubs;
// Waits for room that only an estimate called for.
PassCounter estimatedWaits;

// Worker indexes run from 0 to 8 (workers are held between 1 and 8).
constexpr int kIndexLocks = 9;

// The keywords whose values identify nobody; the rest of the probe's are
// the patient's.
const char *const kSafeKeywords[] = {"Manufacturer", "Modality", "SOPInstanceUID", "SOPClassUID",
                                     "ManufacturerModelName", "NumberOfFrames", "ZorvikConsumerFormat",
                                     "InstanceNumber"};

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The directory of a file: the scrubber and the transcoder work there.
std::string directoryOf(const char *path) {
  const std::string file = path;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

std::string fileText(const char *dir, const char *name) {
  char *text = ReadTxt(dir, name);
  if (isEmpty(text)) return "";
  std::string out = text;
  free(text);
  return out;
}

void replaceAllIn(std::string &text, const std::string &what, const std::string &with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// One call's view of the settings and its messages to the cloud.
struct Call {
  const EdgeConfig &config;
  const EdgeState &state;
  const char *patientName = "";
  const char *patientId = "";
  bool anonymising = false;

  void log(const std::string &text) const {
    std::string sent = anonymising ? withoutPatientData(text, patientName, patientId) : text;
    sendLog(config.dataDir, sent.c_str(), state.verbose, state.quiet);
  }
  void verbose(const char *form, const char *a, const char *b = "", const char *c = "") const {
    if (state.verbose) fprintf(stderr, form, a, b, c);
  }
};

// The name a kept file is known by: the export watcher's file name (its
// copy is processed under a working name), otherwise the file's own.
std::string ownName(const char *path, const char *pseudonym) {
  if (!isEmpty(pseudonym)) return pseudonym;
  const std::string file = path;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// A file that cannot be processed is not dropped: it goes into the
// quarantine, and its kept name to the cloud after the reasons. 1 when it
// was kept there (or there is no file to keep); kProcessLater when it could
// not be moved, and it stays at path for a later pass.
int keepInQuarantine(const Call &call, const char *path, const std::string &name) {
  std::string kept;
  const int err = quarantine::admit(call.config.dataDir, path, name, &kept);
  if (err == 0) {
    call.log("Skyvar:  file kept in quarantine as " + kept);
    return 1;
  }
  // Gone, or no file of its own (a link): nothing to keep.
  if (err == ENOENT || err == EINVAL) return 1;
  call.log(std::string("Skyvar:  file cannot be put in quarantine (") + strerror(err) + "), it waits for a later pass");
  return kProcessLater;
}

// A tool that failed while its working files could not be written (the
// disk full, out of inodes, over a quota, a file system failing) says
// nothing about the file: the file waits where it is for a later pass
// instead of going to the quarantine, and the cloud is told once, when it
// begins to wait. The tools write in the data directory and beside the
// file.
class RoomWait {
 public:
  RoomWait(const Call &call, const char *path, const std::string &name)
      : call_(call), key_("room\n" + name), name_(name), dirs_{call.config.dataDir, directoryOf(path)} {}
  // A processing that did not end waiting ends a wait begun before.
  ~RoomWait() {
    if (waiting_) return;
    waits::ends(key_);
    estimatedWaits.forget(key_);
  }
  // Whether the disk is at fault for the failure of tool, whose output
  // was said: a test write there fails now, for as long as it does. Less
  // free than the floor, or a disk error in the tool's own words (which a
  // value of the file may forge), only makes it likely: that holds for a
  // few passes, and then the failure is the file's, which goes to the
  // quarantine. The file's size says nothing: a damaged file larger than
  // what the disk has free must not wait for ever.
  bool lacking(const char *tool, const std::string &said) {
    for (const std::string &dir : dirs_) {
      err_ = platform::testWrite(dir.c_str());
      if (err_ != 0) {
        where_ = dir;
        return true;
      }
    }
    if (!likely(tool, said)) return false;
    if (estimatedWaits.count(key_) < kRoomWaitPasses) return true;
    estimatedWaits.forget(key_);
    return false;
  }
  // After lacking(): the file at path waits for a later pass.
  int wait(const char *path) {
    waiting_ = true;
    call_.verbose("No room to write the working files of %s (%s); it waits for a later pass\n", path,
                  strerror(err_));
    if (waits::begins(key_))
      call_.log("Skyvar:  no room to write the working files of " + name_ + " (" + where_ + ": " + strerror(err_) +
                "); the file waits for a later pass");
    return kProcessLater;
  }

 private:
  bool likely(const char *tool, const std::string &said) {
    for (const std::string &dir : dirs_) {
      err_ = platform::roomToWrite(dir.c_str(), 0);
      if (err_ != 0) {
        where_ = dir;
        return true;
      }
    }
    for (const int err : kDiskErrors) {
      if (said.find(strerror(err)) == std::string::npos) continue;
      err_ = err;
      where_ = tool;
      return true;
    }
    return false;
  }

  const Call &call_;
  const std::string key_, name_;
  const std::string dirs_[2];
  std::string where_;
  int err_ = 0;
  bool waiting_ = false;
};

}  // namespace

std::recursive_mutex &workingFilesLock(int workerIndex) {
  static std::recursive_mutex locks[kIndexLocks];
  if (workerIndex < 0 || workerIndex >= kIndexLocks) workerIndex = 0;
  return locks[workerIndex];
}

std::string safeDumpLines(const std::string &dump) {
  std::string out;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    std::string line = dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? dump.size() : end + 1;
    // The keyword is the last word after the line's last '#'.
    size_t hash = line.rfind('#');
    if (hash == std::string::npos) continue;
    std::string tail = line.substr(hash + 1);
    while (!tail.empty() && isspace(static_cast<unsigned char>(tail.back()))) tail.pop_back();
    size_t blank = tail.find_last_of(" \t");
    std::string key = blank == std::string::npos ? tail : tail.substr(blank + 1);
    const std::vector<std::string> tag = toolmessages::tagsNamed(line.substr(0, 11), 1);
    if (tag.empty() || line.compare(0, 1, "(") != 0) continue;
    for (const char *safe : kSafeKeywords)
      if (key == safe) {
        out += tag[0] + " " + key + "\n";
        break;
      }
  }
  return out;
}

std::string withoutPatientData(const std::string &text, const char *patientName, const char *patientId) {
  std::string out = text;
  std::vector<std::string> values;
  if (!isEmpty(patientId)) values.push_back(patientId);
  if (!isEmpty(patientName)) {
    values.push_back(patientName);
    // The components of a person name (family^given^middle^prefix^suffix),
    // as a tool may print them on their own.
    std::string name = patientName, part;
    for (size_t i = 0; i <= name.size(); ++i) {
      if (i == name.size() || name[i] == '^' || name[i] == '=') {
        if (part.size() >= 2) values.push_back(part);
        part.clear();
      } else {
        part += name[i];
      }
    }
  }
  // Longer values first, so that a component does not break up its name.
  std::sort(values.begin(), values.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  for (const std::string &v : values) replaceAllIn(out, v, "***");
  return out;
}

std::string scrubCommand(const EdgeConfig &config, const char *path, const char *tPath, const char *crop,
                         bool structuredReport, const char *pseudonym, int workerIndex) {
  const char *d = config.dataDir;
  const char *p = config.processDir;
  std::vector<std::string> argv = {joinPath(p, "pixscrub"), "--dict-path", joinPath(d, datadir::kDictionary),
                                   "--process-dir", p};
  if (datadir::flagSet(d, datadir::kHighPriority)) argv.push_back("--high-priority");
  if (datadir::flagSet(d, datadir::kStrictAnon) && !datadir::flagSet(d, datadir::kNonStrict))
    argv.push_back("--strict-anon");
  argv.insert(argv.end(), {"--skyvar", "--anonymize"});
  if (!structuredReport) argv.insert(argv.end(), {"--clip-percent", crop});
  argv.insert(argv.end(), {tPath, path});
  if (!isEmpty(pseudonym) && datadir::flagSet(d, datadir::kStrictPseud))
    argv.insert(argv.end(), {"--pseud", pseudonym});
  std::string output = joinPath(d, datadir::workingName(datadir::kWorkerToolOutput, workerIndex).c_str());
  return platform::shellCommand(argv) + " > " + platform::shellQuote(output) + " 2>&1";
}

std::string transcodeCommand(const EdgeConfig &config, const EdgeState &state, const char *path,
                             int workerIndex) {
  const char *d = config.dataDir;
  const char *p = config.processDir;
  std::vector<std::string> argv = {joinPath(p, "transcodr")};
  if (workerIndex > 0) argv.insert(argv.end(), {"--worker", std::to_string(workerIndex)});
  if (state.verbose) argv.push_back("--verbose");
  if (state.optimise) {
    argv.insert(argv.end(), {"--skyvar", "--repeat"});
    if (state.useFiles) argv.push_back("--use-files");
  } else {
    argv.insert(argv.end(), {"--skyvar2", "--repeat"});
  }
  argv.insert(argv.end(), {"--data-dir", d, "--process-dir", p, path});
  std::string output = joinPath(d, datadir::workingName(datadir::kWorkerToolOutput, workerIndex).c_str());
  return platform::shellCommand(argv) + " > " + platform::shellQuote(output) + " 2>&1";
}

int processFile(const char *path, const char *pseudonym, int workerIndex, time_t modTime, int *passUnprocessed) {
  return processFile(edgeConfig, edgeState, path, pseudonym, workerIndex, modTime, passUnprocessed);
}

int processFile(const EdgeConfig &config, const EdgeState &state, const char *path, const char *pseudonym,
                int workerIndex, time_t modTime, int *passUnprocessed) {
  std::lock_guard<std::recursive_mutex> hold(workingFilesLock(workerIndex));
  const bool anonymise = state.anonymise;
  const bool optimise = state.optimise;
  const bool retain = state.retain;
  const char *d = config.dataDir;
  if (!pseudonym) pseudonym = "";

  Memory pool;
  Call call{config, state};
  call.anonymising = anonymise;
  const std::string name = ownName(path, pseudonym);

  if (!fileExists(path, "") || !isDicomFile(path, "")) {
    if (!anonymise) return 0;
    // Nothing is lost in the anonymising mode either: a file of its own
    // that is no DICOM file is kept.
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? keepInQuarantine(call, path, name) : 1;
  }
  RoomWait room(call, path, name);
  const std::string batchName = datadir::workingName(datadir::kWorkerBatch, workerIndex);
  const std::string outputName = datadir::workingName(datadir::kWorkerToolOutput, workerIndex);
  const std::string retryName = datadir::workingName(datadir::kWorkerRetryOutput, workerIndex);
  const std::string dumpName = datadir::workingName(datadir::kWorkerDump, workerIndex);
  const std::string batchPath = joinPath(d, batchName.c_str());
  const std::string dictionary = joinPath(d, datadir::kDictionary);

  if (anonymise) {
    KeyValues<char> attrs(64);
    int trusted = 0;
    if (getAttrMap(path, &attrs, kProcessKeywords, d, dumpName.c_str(), &pool, batchName.c_str(),
                   outputName.c_str(), d, config.processDir, &trusted) != 0) {
      if (room.lacking("dcmdump", fileText(d, outputName.c_str()))) return room.wait(path);
      call.log("Skyvar:  Anonymization Processing Loop, getAttrMap FAILED");
      // The dump may hold the patient's name and ID: only the tags and
      // keywords of the other lines go out.
      std::string fullDump = readAttrDump(d, dumpName.c_str());
      KeyValues<char> partial(64);
      const int partialTrusted = parseAttrDump(pool.strdup(fullDump.c_str()), &partial, &pool, kProcessKeywords,
                                               dictionary.c_str());
      static char none[] = "";
      call.patientName = partial.get("PatientName", none);
      call.patientId = partial.get("PatientID", none);
      // In an untrusted dump a line under a harmless keyword may be the rest
      // of the patient's name: then no line of it goes out.
      std::string dump = partialTrusted ? safeDumpLines(fullDump) : "";
      if (!dump.empty()) call.log(dump);
      // dcmdump's messages may quote any value of the file: only their
      // shape goes. The probe's own refusal (dcmdump never ran) goes as it
      // is.
      const std::string output = fileText(d, outputName.c_str());
      const std::string said = isProbeRefusal(output, path) ? output : toolmessages::summary("dcmdump", output);
      if (!said.empty()) call.log(said);
      return keepInQuarantine(call, path, name);
    }
    static char nothing[] = "";
    call.patientName = attrs.get("PatientName", nothing);
    call.patientId = attrs.get("PatientID", nothing);
    // In an untrusted dump a value's line breaks may have printed lines of
    // its own, forging a processed mark or a report's class: then no mark
    // lets the file pass unscrubbed and it is scrubbed as an image, with the
    // crop.
    if (!trusted) {
      call.log(kUntrustedDump);
      call.verbose("The attribute dump of %s is not trusted; it is scrubbed as an image\n", path);
    }
    if (trusted && !isEmpty(attrs.get("ZorvikConsumerFormat", nothing))) {
      call.verbose("Skyvar + ZorvikConsumerFormat means this has already been processed; returning\n", "");
      return 0;
    }
    static char ot[] = "OT", one[] = "1", none[] = "NOTHING";
    std::string modality = attrs.get("Modality", ot);
    if (atoi(attrs.get("NumberOfFrames", one)) > 1) modality += " MultiFrame";
    if (modality.size() > 63) modality.resize(63);
    const char *sopClass = attrs.get("SOPClassUID", nothing);
    const bool structuredReport = trusted && startsWith(sopClass, kStructuredReportPrefix);
    const char *model = attrs.get("ManufacturerModelName", nothing);
    if (isEmpty(model)) model = attrs.get("Manufacturer", none);
    if (trusted && strcasecmp(model, kSkyvarModelMark) == 0) return 0;

    std::string crop;
    if (!structuredReport) {
      int status = 0;
      const char *answer = getCrop(d, modality.c_str(), model, state.verbose, state.quiet, &status);
      crop = answer ? answer : "";
      call.verbose("Crops for %s|%s = %s\n", modality.c_str(), model, crop.c_str());
      // No answer at all: the cloud is out of reach, which says nothing
      // about the file. It stays as it is for a later pass; an image is
      // never dropped because the network is down.
      if (status != 0) {
        call.verbose("Cloud out of reach for the crop query; %s is kept for a later pass\n", path);
        return kProcessLater;
      }
      if (crop.empty() || strcasecmp(crop.c_str(), "EMPTY") == 0 || strcasecmp(crop.c_str(), "ERROR") == 0) {
        char text[256];
        snprintf(text, sizeof text, "Skyvar FAIL:  No crop values for %s %s", model, modality.c_str());
        call.log(text);
        return keepInQuarantine(call, path, name);
      }
      // The crop text is one quoted argument of the batch: the shell hands
      // it over as it is, percent signs included.
      int fields = 0;
      char **parts = splitText(crop.c_str(), '|', &fields, &pool);
      // A forged class in an untrusted dump does not hide the class the
      // file's meta header names.
      char mediaClass[128];
      const bool capture = startsWith(sopClass, kCaptureClassPrefix) ||
                           (!trusted && getMediaSopClassUid(path, mediaClass, sizeof mediaClass) &&
                            startsWith(mediaClass, kCaptureClassPrefix));
      if (fields > 4 && parts[4][0] == '1' && capture) {
        call.log("Skyvar FAIL:  SecondaryCaptureImageStorage cannot be anonymized");
        return keepInQuarantine(call, path, name);
      }
    }

    const std::string tPath = std::string(path) + datadir::kScrubInputSuffix;
    if (moveFile(path, tPath.c_str()) != 0) {
      // Never pass on a file that was not scrubbed; it is kept from where
      // the failed move left it.
      call.log("Skyvar:  Anonymization Processing Loop, pixscrub command FAILED");
      const bool moved = !fileExists(path, "") && fileExists(tPath.c_str(), "");
      const int result = keepInQuarantine(call, moved ? tPath.c_str() : path, name);
      if (result == kProcessLater && moved) moveFile(tPath.c_str(), path);
      return result;
    }
    std::string batch = platform::toolBatchText(
        dictionary, scrubCommand(config, path, tPath.c_str(), crop.c_str(), structuredReport, pseudonym, workerIndex));
    int status = writeTxt(d, batchName.c_str(), batch.c_str()) ? platform::runToolBatch(batchPath, "") : 1;
    const std::string attemptKey = std::string(path) + '\n' + pseudonym;
    if (status >= kKilledStatus) {
      // A killed scrub leaves its run directory beside the file.
      datadir::removeAbandonedScrubRunDirs(directoryOf(path).c_str());
    }
    if (status >= kKilledStatus && killedScrubs.count(attemptKey) < kScrubAttempts) {
      // Killed (the system's memory killer, a stop): that says nothing
      // about the file. Its partial output goes, the input comes back, and
      // a later pass scrubs it again.
      deleteFile(path, "");
      if (moveFile(tPath.c_str(), path) == 0) {
        call.verbose("Scrub of %s ended by a signal; the file waits for a later pass\n", path);
        return kProcessLater;
      }
    }
    killedScrubs.forget(attemptKey);
    if (status != 0 || !fileExists(path, "")) {
      // What the failed scrub wrote goes (and gives back its room); the
      // file as it came is kept, or takes its name back when it waits. A
      // stop before the move leaves it moved aside, which the start-up
      // takes back.
      deleteFile(path, "");
      const std::string output = fileText(d, outputName.c_str());
      if (room.lacking("pixscrub", output) && moveFile(tPath.c_str(), path) == 0) return room.wait(path);
      call.log("Skyvar:  Anonymization Processing Loop, pixscrub command FAILED");
      if (!output.empty()) call.log(output);
      call.verbose("Command failed %s\n", batch.c_str());
      const int result = keepInQuarantine(call, tPath.c_str(), name);
      if (result == kProcessLater) moveFile(tPath.c_str(), path);
      return result;
    }
    deleteFile(tPath.c_str(), "");
    call.verbose("Command succeeded %s\n", batch.c_str());
  }

  if (!optimise && !retain) return 0;

  time_t now = time(nullptr);
  time_t when = modTime ? modTime : fileModTime(path, "");
  if (now - when > kTranscodeAgeLimit) {
    if (passUnprocessed) {
      char text[200];
      snprintf(text, sizeof text,
               "Processing Skyvar:  File date too far behind - passing unprocessed to Zorvik: %u > %u (diff=%u)",
               static_cast<unsigned>(now), static_cast<unsigned>(when), static_cast<unsigned>(now - when));
      call.log(text);
      if (optimise) *passUnprocessed = 1;
    }
    return 0;
  }

  std::string batch = platform::toolBatchText(dictionary, transcodeCommand(config, state, path, workerIndex));
  int status = writeTxt(d, batchName.c_str(), batch.c_str()) ? platform::runToolBatch(batchPath, "") : 1;
  if (status != 0) {
    replaceAllIn(batch, outputName, retryName);
    platform::sleepMs(1000);
    status = writeTxt(d, batchName.c_str(), batch.c_str()) ? platform::runToolBatch(batchPath, "") : 1;
    if (status != 0) {
      // A killed transcode leaves its output and intermediate image beside
      // the file: they never pass for received images.
      datadir::removeAbandonedTranscodeWork(directoryOf(path).c_str());
      // A file scrubbed in this call bears the scrubber's mark, with which a
      // later pass would pass it on without its re-encoding and without the
      // unprocessed flag: only an unscrubbed one waits.
      const std::string output = fileText(d, retryName.c_str());
      if (!anonymise && room.lacking("transcodr", output)) return room.wait(path);
      call.log("Processing Skyvar:  transcodr FAILED");
      if (optimise && passUnprocessed) *passUnprocessed = 1;
      if (!output.empty()) {
        call.log(output);
      } else {
        std::string text = "CMD file=" + batchPath + "; size=" + std::to_string(fileSize(batchPath.c_str(), "")) +
                           "; OUT file=" + retryName + "; size=" +
                           std::to_string(fileSize(d, retryName.c_str())) + "; CMD=" + batch;
        call.log(text);
      }
      call.verbose("Command failed %s\n", batch.c_str());
    }
  }
  return 0;
}
