#include "pixscrub/inputload.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/dicom/dicomfile.h"
#include "core/dicom/dicomnest.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/dumpprint.h"
#include "pixscrub/rundir.h"
#include "platform/process.h"

namespace {

// The name under which the dump repair shows the file to dcmdump, in the
// run directory: dcmdump names the raw files after it, and the dump then
// names them relative to the run directory, whatever the file's own path
// holds.
constexpr char kRepairAlias[] = "source";

// Sets one of the toolkit's parser switches for as long as it lives.
class ParserSwitch {
 public:
  ParserSwitch(OFGlobal<OFBool> &flag, OFBool value) : flag_(flag), old_(flag.get()) { flag_.set(value); }
  ~ParserSwitch() { flag_.set(old_); }

 private:
  OFGlobal<OFBool> &flag_;
  OFBool old_;
};

OFCondition loadSource(DcmFileFormat &fileformat, const ScrubSettings &settings) {
  // A known attribute that a device stored as UN is read with the
  // dictionary's VR, as dcmdump's +uc does: read as UN its value is hex
  // text to the de-identification (a Study Date "20030805" would get the
  // year "32\3") and no value at all to the image.
  ParserSwitch convertUnknown(dcmEnableUnknownVRConversion, OFTrue);
  return fileformat.loadFile(settings.sourceFile.c_str(), settings.inputXfer, EGL_noChange, DCM_MaxReadLength,
                             settings.readMode);
}

// Reads path as the repair's dcmdump does (its options -vr +uc +Ep +rd -ml
// and --convert-to-utf8): what it read, whatever the load's result.
void loadAsDumped(const OFString &path, DcmFileFormat &file) {
  ParserSwitch implicit(dcmAcceptUnexpectedImplicitEncoding, OFTrue);
  ParserSwitch convertUnknown(dcmEnableUnknownVRConversion, OFTrue);
  ParserSwitch parseErrors(dcmIgnoreParsingErrors, OFTrue);
  ParserSwitch delimiters(dcmReplaceWrongDelimitationItem, OFTrue);
  ParserSwitch metaLength(dcmIgnoreFileMetaInformationGroupLength, OFTrue);
  file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
  // --convert-to-utf8: the converted set names its character set.
  file.convertToUTF8();
}

// The dump repair: dcmdump writes the file as text (its pixel values into
// raw files in the run directory), dump2dcm builds a new file from it in
// the run directory, and that file is loaded and becomes the run's source.
// The input itself is never replaced. Returns the result of that load, or
// cond when the repair got no new file. Removes every work file it made
// but the new source.
OFCondition repairInput(DcmFileFormat &fileformat, ScrubSettings &settings, OFCondition cond) {
  const OFString dumpFile = OFString(kRepairAlias) + ".dump";
  const OFString outFile = "repaired.dcm";
  const platform::RunLimits limits = repairLimits(settings.sourceFile, 0);

  unlink(kRepairAlias);
  if (symlink(settings.sourceFile.c_str(), kRepairAlias) != 0) return cond;

  std::vector<std::string> dumpCommand = {processProgram(settings, "dcmdump").c_str(),
                                          "-q", "+E", "-vr", "-ml", "+uc", "+Ep", "+rd", "--convert-to-utf8", "+L",
                                          "--write-pixel", "."};
  if (!dictionaryPath.empty()) {
    dumpCommand.push_back("--dict-path");
    dumpCommand.push_back(dictionaryPath.c_str());
  }
  dumpCommand.push_back(kRepairAlias);
  std::string ended;
  const int dumped = platform::runProgram(dumpCommand, dumpFile.c_str(), "", limits, &ended);
  if (dumped != 0) OFLOG_ERROR(pixscrubLogger, "dcmdump ended: " << ended);

  if (dumped == 0 || fileHasData(dumpFile.c_str(), "")) {
    char *text = ReadTxt(dumpFile.c_str(), "");
    const char *dump = isEmpty(text) ? "" : text;
    // dcmdump prints a value's CR and LF as they are: a value can start
    // lines of its own, which dump2dcm would obey (an element of the
    // value's choosing, or any local file copied in through "=name").
    // The dump is rebuilt only when its lines are exactly the file's
    // elements.
    DcmFileFormat read;
    loadAsDumped(settings.sourceFile, read);
    OFString problem, badTag;
    const int sound = dumpMatchesFile(dump, read, problem);
    const int allowed = sound && dumpReferencesAllowed(dump, runRawFiles(".", kRepairAlias), badTag);
    if (!isEmpty(text)) free(text);
    if (!sound) {
      OFLOG_ERROR(pixscrubLogger, "dump of " << settings.inputFile << " is not rebuilt: " << problem);
    } else if (!allowed) {
      OFLOG_ERROR(pixscrubLogger, "dump of " << settings.inputFile << " names a file that its dump did not write, at "
                                             << badTag);
    } else {
      std::vector<std::string> rebuildCommand = {processProgram(settings, "dump2dcm").c_str(), "-q", "+E",
                                                 "--update-meta-info"};
      if (!dictionaryPath.empty()) {
        rebuildCommand.push_back("--dict-path");
        rebuildCommand.push_back(dictionaryPath.c_str());
      }
      rebuildCommand.push_back(dumpFile.c_str());
      rebuildCommand.push_back(outFile.c_str());
      const int rebuilt = platform::runProgram(rebuildCommand, "", "", limits, &ended);
      if (rebuilt != 0) OFLOG_ERROR(pixscrubLogger, "dump2dcm ended: " << ended);
      if (rebuilt == 0) {
        const OFString previous = settings.sourceFile;
        settings.sourceFile = absolutePath(outFile);
        cond = loadSource(fileformat, settings);
        if (cond.bad()) settings.sourceFile = previous;
      }
    }
  }

  deleteFile(dumpFile.c_str(), "");
  if (settings.sourceFile != absolutePath(outFile)) deleteFile(outFile.c_str(), "");
  removeRunRawFiles(".", kRepairAlias);
  unlink(kRepairAlias);
  return cond;
}

}  // namespace

OFString workDirectoryOf(const OFString &inputFile) {
  const size_t slash = inputFile.rfind('/');
  if (slash != OFString_npos && slash > 0) return inputFile.substr(0, slash);
  OFString cwd;
  if (char *dir = getcwd(NULL, 0)) {
    cwd = dir;
    free(dir);
  }
  return cwd;
}

int loadInputWithRepair(DcmFileFormat &fileformat, ScrubSettings &settings) {
  if (settings.sourceFile.empty()) settings.sourceFile = settings.inputFile;
  // The toolkit's reader (and dcmdump's, in the repair) recurses once per
  // sequence level and runs out of stack on a file nested some thousands
  // deep: how deep the file nests is looked at first, without it.
  std::string problem;
  if (!dicomnest::checkFile(settings.sourceFile.c_str(), &problem, dicomnest::Strictness::kDepthOnly)) {
    OFLOG_FATAL(pixscrubLogger, "refused " << settings.inputFile << ": " << problem.c_str());
    return 1;
  }
  OFCondition cond = loadSource(fileformat, settings);
  if (cond.bad() && isDicomFile(settings.sourceFile.c_str(), "")) cond = repairInput(fileformat, settings, cond);
  if (cond.bad()) {
    OFLOG_FATAL(pixscrubLogger, cond.text() << ": reading file: " << settings.inputFile);
    return 1;
  }
  return 0;
}
