#include "pixscrub/inputload.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/dicomfile.h"
#include "core/files.h"
#include "core/text.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/dumpprint.h"
#include "platform/process.h"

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

static OFCondition loadInput(DcmFileFormat &fileformat, const ScrubSettings &settings) {
  return fileformat.loadFile(settings.inputFile.c_str(), settings.inputXfer, EGL_noChange, DCM_MaxReadLength,
                             settings.readMode);
}

// The dump repair: dcmdump writes the input as text (its pixel values into
// raw files in the work directory), dump2dcm builds a new file from it, and
// that file replaces the input, which is then loaded again. Returns the
// result of that load, or cond when the repair got no new file. Removes
// every working file it made, in every case.
static OFCondition repairInput(DcmFileFormat &fileformat, const ScrubSettings &settings, const OFString &workDir,
                               OFCondition cond) {
  const OFString &input = settings.inputFile;
  const OFString dumpFile = input + ".dump";
  const OFString outFile = input + ".OUT";
  OFString baseName;
  OFStandard::getFilenameFromPath(baseName, input);

  // dcmdump keeps a raw file that is already there, and the dump would then
  // name another run's data: only this run's raw files may exist.
  removeRunRawFiles(workDir, baseName);

  std::vector<std::string> dumpCommand = {processProgram(settings, "dcmdump").c_str(),
                                          "-q", "+E", "-vr", "-ml", "+uc", "+Ep", "+rd", "--convert-to-utf8", "+L",
                                          "--write-pixel", workDir.c_str()};
  if (!dictionaryPath.empty()) {
    dumpCommand.push_back("--dict-path");
    dumpCommand.push_back(dictionaryPath.c_str());
  }
  dumpCommand.push_back(input.c_str());
  const int dumped = platform::runProgram(dumpCommand, dumpFile.c_str(), "");

  if (dumped == 0 || fileHasData(dumpFile.c_str(), "")) {
    // A text value with a line break can make dcmdump print a line of its
    // own that names any local file; dump2dcm would copy that file in.
    char *text = ReadTxt(dumpFile.c_str(), "");
    OFString badTag;
    const int allowed = dumpReferencesAllowed(isEmpty(text) ? "" : text, runRawFiles(workDir, baseName), badTag);
    if (!isEmpty(text)) free(text);
    if (!allowed) {
      OFLOG_ERROR(pixscrubLogger, "dump of " << input << " names a file that its dump did not write, at " << badTag);
    } else {
      std::vector<std::string> rebuildCommand = {processProgram(settings, "dump2dcm").c_str(), "-q", "+E",
                                                 "--update-meta-info"};
      if (!dictionaryPath.empty()) {
        rebuildCommand.push_back("--dict-path");
        rebuildCommand.push_back(dictionaryPath.c_str());
      }
      rebuildCommand.push_back(dumpFile.c_str());
      rebuildCommand.push_back(outFile.c_str());
      if (platform::runProgram(rebuildCommand, "", "") == 0) {
        moveFile(outFile.c_str(), input.c_str());
        cond = loadInput(fileformat, settings);
      }
    }
  }

  deleteFile(dumpFile.c_str(), "");
  deleteFile(outFile.c_str(), "");
  removeRunRawFiles(workDir, baseName);
  return cond;
}

int loadInputWithRepair(DcmFileFormat &fileformat, const ScrubSettings &settings, const OFString &workDir) {
  OFCondition cond = loadInput(fileformat, settings);
  if (cond.bad() && isDicomFile(settings.inputFile.c_str(), ""))
    cond = repairInput(fileformat, settings, workDir, cond);
  if (cond.bad()) {
    OFLOG_FATAL(pixscrubLogger, cond.text() << ": reading file: " << settings.inputFile);
    return 1;
  }
  return 0;
}
