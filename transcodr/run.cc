#include "transcodr/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/dicom/attrprobe.h"
#include "core/crypto/cipher_settings.h"
#include "core/base/datadir.h"
#include "core/dicom/declaredsize.h"
#include "core/dicom/dicomfile.h"
#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "core/link/verbs.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "platform/paths.h"
#include "platform/priority.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "transcodr/decision.h"

namespace {

constexpr unsigned kImg2dcmRetryMs = 1000;

// The tools hold a file's whole decoded image at once, in several copies
// (frameout, and the decoder it runs): a larger image is refused before any
// of them runs. A 300-frame 640 x 480 RGB cine (276 MB decoded, the tools
// at some 1.2 GB) takes a quarter of it.
constexpr unsigned long long kToolImageMax = 1ULL << 30;
// While the file is checked, longer values stay on the disk.
constexpr Uint32 kCheckReadLength = 4096;

// Whether the tools may be given the file: its image declares no more than
// its pixel data can hold (the scrubber's checks) and no more than the
// tools take. false with the reason in problem.
bool imageFitsTools(const std::string &path, std::string *problem) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kCheckReadLength, ERM_autoDetect).bad()) {
    *problem = "the file cannot be read";
    return false;
  }
  DcmDataset &dataset = *file.getDataset();
  const long long size = fileSize(path.c_str(), "");
  OFString why;
  if (!declaredSizeFits(dataset, size > 0 ? static_cast<unsigned long long>(size) : 0, why)) {
    *problem = why.c_str();
    return false;
  }
  const unsigned long long bytes = declaredImageBytes(dataset);
  if (bytes > kToolImageMax) {
    *problem = "the decoded image of " + std::to_string(bytes) + " bytes is more than the tools take (" +
               std::to_string(kToolImageMax) + " bytes)";
    return false;
  }
  return true;
}

bool sameFile(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An output that may stand for the input: there, not empty, DICOM.
bool usableOutput(const std::string &path) {
  return fileSize(path.c_str(), "") > 0 && isDicomFile(path.c_str(), "");
}

// The file's bytes and its name on the disk before a rename builds on them:
// a power cut must not leave the input replaced by an empty file.
bool syncFileAndDirectory(const std::string &path) {
  const bool ok = platform::syncFile(path);
  platform::syncDirectory(workDirectoryOf(path));
  return ok;
}

class Run {
 public:
  explicit Run(const TranscodeOptions &o) : o_(o), pid_(static_cast<int>(getpid())) {
    inPlace_ = o.output.empty() || sameFile(o.input, o.output);
    if (inPlace_) {
      char name[8192];
      snprintf(name, sizeof name, datadir::kTranscodeOutput, o.input.c_str(), pid_);
      output_ = name;
    } else {
      output_ = o.output;
    }
  }

  int go();

 private:
  void verbose(const char *text) const {
    if (o_.verbose) fputs(text, stderr);
  }
  bool probe(ProbedFile *file);
  int finishUnchanged();
  int copyInputToOutput();
  int replaceInput();
  int toolsFailed(const std::vector<std::string> &command, bool processingMayPass);
  bool toolsMayRun(bool processingMayPass, int *status);
  int failed(bool processingMayPass);
  int runTool(const std::vector<std::string> &argv) const;
  bool runImg2dcm(const std::vector<std::string> &argv, bool retry);
  int reencode(const ToolCommands &tools);
  int plain(const ProbedFile &file);

  const TranscodeOptions &o_;
  const int pid_;
  bool inPlace_ = false;
  std::string output_;
  std::string image_;  // the intermediate image, once named
};

bool Run::probe(ProbedFile *file) {
  Memory pool;
  KeyValues<char> attrs(64);
  int trusted = 0;
  const std::string batch = datadir::workingName(datadir::kTranscodeBatch, o_.worker);
  const std::string toolOutput = datadir::workingName(datadir::kTranscodeToolOutput, o_.worker);
  if (getAttrMap(o_.input.c_str(), &attrs, kTranscodeKeywords, workDirectoryOf(o_.input).c_str(),
                 datadir::kTranscodeDump, &pool, batch.c_str(), toolOutput.c_str(), o_.dataDir.c_str(),
                 o_.processDir.c_str(), &trusted) != 0)
    return false;
  *file = probedFileOf(attrs, trusted != 0);
  if (!file->trusted) {
    // A value's line breaks may have printed lines of their own: the
    // transfer syntax comes from the meta header, read without the dump.
    char uid[128];
    file->transferSyntax = getMetaElement(o_.input.c_str(), uid, sizeof uid, 0x0010) ? uid : "";
    verbose("The attribute dump is not trusted: no mark, modality or type skips this file\n");
  }
  return true;
}

int Run::copyInputToOutput() {
  if (copyFile(o_.input.c_str(), output_.c_str()) == 0) return 0;
  fprintf(stderr, "Cannot copy %s to %s\n", o_.input.c_str(), output_.c_str());
  deleteFile(output_.c_str(), "");
  return 1;
}

int Run::finishUnchanged() {
  // In place the input already is the result.
  if (inPlace_) {
    deleteFile(output_.c_str(), "");
    return 0;
  }
  return copyInputToOutput();
}

int Run::replaceInput() {
  if (!usableOutput(output_)) {
    fprintf(stderr, "The output %s is missing, empty or no DICOM file; %s stays as it was\n", output_.c_str(),
            o_.input.c_str());
    deleteFile(output_.c_str(), "");
    return 1;
  }
  if (!inPlace_) return 0;
  // One rename: the input is either the old file or the new one, whenever
  // the run is stopped.
  if (!syncFileAndDirectory(output_) || rename(output_.c_str(), o_.input.c_str()) != 0) {
    fprintf(stderr, "Cannot move %s to %s\n", output_.c_str(), o_.input.c_str());
    deleteFile(output_.c_str(), "");
    return 1;
  }
  syncFileAndDirectory(o_.input);
  return 0;
}

int Run::runTool(const std::vector<std::string> &argv) const {
  if (o_.verbose) fprintf(stderr, "COMMAND:  %s\n", platform::shellCommand(argv).c_str());
  // The tools write to the streams the caller's batch redirected; the
  // runner's default bounds hold them, and the decoders that they run in
  // turn are bounded by the image that the file declares. A tool tells its
  // own failures; one that was killed (a limit, a signal) cannot.
  std::string ended;
  const int status = platform::runProgram(argv, "", "", platform::RunLimits(), &ended);
  if (status >= 128) {
    const size_t slash = argv[0].rfind('/');
    fprintf(stderr, "%s ended: %s\n", argv[0].substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
            ended.c_str());
  }
  return status;
}

int Run::toolsFailed(const std::vector<std::string> &command, bool processingMayPass) {
  fprintf(stderr, "COMMAND FAILED for file %s:  %s\n", o_.input.c_str(), platform::shellCommand(command).c_str());
  return failed(processingMayPass);
}

// A file the tools must not be given ends the run as a failing tool would.
bool Run::toolsMayRun(bool processingMayPass, int *status) {
  std::string problem;
  if (imageFitsTools(o_.input, &problem)) return true;
  fprintf(stderr, "IMAGE REFUSED for file %s:  %s\n", o_.input.c_str(), problem.c_str());
  *status = failed(processingMayPass);
  return false;
}

int Run::failed(bool processingMayPass) {
  if (!image_.empty()) deleteFile(image_.c_str(), "");
  // What a failed tool left in the output is no result, in place or not.
  deleteFile(output_.c_str(), "");
  if (!processingMayPass || !o_.processing) return 1;
  // The processing mode passes the file on as it came: in place it is
  // there already, an output file gets a whole copy.
  return inPlace_ ? 0 : copyInputToOutput();
}

// img2dcm succeeded when it says so and its output may stand for the input.
bool Run::runImg2dcm(const std::vector<std::string> &argv, bool retry) {
  for (int attempt = 0;; ++attempt) {
    if (runTool(argv) == 0) {
      if (usableOutput(output_)) return true;
      fprintf(stderr, "img2dcm left no DICOM file in %s\n", output_.c_str());
    }
    if (!retry || attempt > 0) return false;
    platform::sleepMs(kImg2dcmRetryMs);
  }
}

int Run::reencode(const ToolCommands &tools) {
  int status = 1;
  if (!toolsMayRun(true, &status)) return status;
  if (runTool(tools.frameout) != 0) return toolsFailed(tools.frameout, true);
  if (!runImg2dcm(tools.img2dcm, true)) return toolsFailed(tools.img2dcm, true);
  deleteFile(image_.c_str(), "");
  return replaceInput();
}

int Run::plain(const ProbedFile &file) {
  const bool consumerFormat = !file.consumerFormat.empty();
  const ToolCommands tools =
      toolCommands(o_, decide(o_, file, false), frameCountOf(file.numberOfFrames), consumerFormat, o_.input,
                   output_, pid_);
  int status = 1;
  if ((!file.pixelDataToo.empty() || consumerFormat) && !toolsMayRun(false, &status)) return status;
  if (!file.pixelDataToo.empty()) {
    if (copyInputToOutput() != 0) return 1;
    if (runTool(tools.dcmodify) != 0) return toolsFailed(tools.dcmodify, false);
  } else if (consumerFormat) {
    image_ = tools.image;
    if (runTool(tools.frameout) != 0) return toolsFailed(tools.frameout, false);
    if (!runImg2dcm(tools.img2dcm, false)) return toolsFailed(tools.img2dcm, false);
    if (runTool(tools.dcmodify) != 0) return toolsFailed(tools.dcmodify, false);
    deleteFile(image_.c_str(), "");
  } else {
    verbose("Nothing to do; exiting\n");
    return finishUnchanged();
  }
  return replaceInput();
}

int Run::go() {
  // What a killed run of an earlier transcoder left beside its input.
  datadir::removeAbandonedTranscodeWork(workDirectoryOf(o_.input).c_str());

  if (o_.skyvarMode() && !datadir::flagSet(o_.dataDir.c_str(), datadir::kHighPriority))
    platform::enterBackgroundMode();

  // The deployment's keys: the repeat query's traces mask the display name
  // and the account only when they can read them.
  const std::string cipher = platform::joinPath(o_.dataDir.c_str(), kCipherSettingsFile);
  if (!loadCipherSettings(cipher.c_str())) {
    fprintf(stderr, "Cannot use the cipher settings in %s\n", cipher.c_str());
    return 1;
  }

  ProbedFile file;
  if (!probe(&file)) {
    if (inPlace_) deleteFile(output_.c_str(), "");
    fputs("getAttrMap() call failed for attributes\n", stderr);
    return 1;
  }

  const Skip skip = skipOf(o_, file);
  if (skip != Skip::kNone) {
    verbose(skipMessage(skip));
    return finishUnchanged();
  }
  // A forged UID in an untrusted dump could name an instance that the cloud
  // holds: only a trusted one is asked about.
  if (o_.repeat && o_.skyvarMode() && !o_.dataDir.empty() && file.trusted &&
      isRepeat(o_.dataDir.c_str(), file.sopInstanceUid.c_str(), o_.verbose, 0)) {
    verbose("isRepeat() returned true, no processing\n");
    return finishUnchanged();
  }

  const bool keepUncompressed = datadir::flagSet(o_.dataDir.c_str(), datadir::kKeepUncompressed);
  const Decision decision = decide(o_, file, keepUncompressed);
  if (decision.mode == Mode::kPlain) return plain(file);
  if (decision.note) verbose(decision.note);
  const ToolCommands tools = toolCommands(o_, decision, frameCountOf(file.numberOfFrames),
                                          !file.consumerFormat.empty(), o_.input, output_, pid_);
  image_ = tools.image;
  return reencode(tools);
}

}  // namespace

int runTranscode(const TranscodeOptions &options) {
  if (!fileExists(options.input.c_str(), "")) {
    fprintf(stderr, "Input file %s not found\n", options.input.c_str());
    return 1;
  }
  Run run(options);
  return run.go();
}
