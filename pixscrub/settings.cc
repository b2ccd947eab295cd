/*
 * Shared pieces of the stages: the program's logger and dictionary path, tests of which pixel work
 * the settings ask for, the paths of outside programs, path splitting, the dump2dcm rebuild
 * command, run limits, and running an outside program quietly. runQuietly keeps the program's
 * messages in a side file of the current directory, which it deletes both before and after the
 * run, so text of an earlier run never reaches the summary or said.
 */
#include "pixscrub/settings.h"

#include <sys/stat.h>

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/base/toolmessages.h"
#include "dcmtk/ofstd/ofstd.h"
#include "platform/paths.h"

OFLogger pixscrubLogger = OFLog::getLogger("dcmtk.apps.pixscrub");
OFString dictionaryPath;

bool pixelWorkAsked(const ScrubSettings &settings) {
  return settings.scalingType != SCALE_NONE || settings.clipGiven || !settings.cropValues.empty();
}

bool rubOutAsked(const ScrubSettings &settings) {
  // Crop values together with a scaling or a clip region count as pixel work but not as a rub-out,
  // so every rub-out is also pixel work.
  return settings.scalingType == SCALE_NONE && !settings.clipGiven && !settings.cropValues.empty();
}

OFString processProgram(const ScrubSettings &settings, const char *name) {
  if (settings.processDir.empty()) return name;
  return platform::joinPath(settings.processDir.c_str(), name).c_str();
}

OFString dirOf(const OFString &path) {
  const size_t slash = path.rfind('/');
  if (slash == OFString_npos) return ".";
  // "/a" gives "/" rather than an empty directory; "a/b" gives "a".
  return slash == 0 ? OFString("/") : path.substr(0, slash);
}

OFString nameOf(const OFString &path) {
  OFString name;
  OFStandard::getFilenameFromPath(name, path);
  return name;
}

std::vector<std::string> rebuildCommand(const ScrubSettings &settings, const OFString &dump, const OFString &output,
                                        OFString &commandText) {
  const OFString program = processProgram(settings, "dump2dcm");
  // The vector and commandText are built in step, so the message shows exactly the arguments that
  // are run.
  std::vector<std::string> command = {program.c_str(), "-g", "+E", "--update-meta-info"};
  commandText = program + " -g +E --update-meta-info";
  if (!dictionaryPath.empty()) {
    command.push_back("--dict-path");
    command.push_back(dictionaryPath.c_str());
    commandText += " --dict-path " + dictionaryPath;
  }
  command.push_back(dump.c_str());
  command.push_back(output.c_str());
  commandText += " " + dump + " " + output;
  return command;
}

platform::RunLimits repairLimits(const OFString &path, unsigned long long decodedBytes) {
  struct stat st;
  // A file that cannot be stat'ed counts as size 0, which also makes the unknown decoded size 0.
  const unsigned long long size = stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
  // Unknown: a deflated data set inflates to several times its file.
  return platform::imageRunLimits(size, decodedBytes ? decodedBytes : 16 * size);
}

platform::RunLimits rebuildLimits() {
  // The runner's defaults: the output may be as large as the input's pixels.
  return platform::RunLimits();
}

int runQuietly(const char *name, const std::vector<std::string> &argv, const OFString &stdoutPath,
               const platform::RunLimits &limits, std::string *said) {
  // The side file is named after the program, in the current directory.
  const std::string saidFile = std::string(name) + ".said";
  deleteFile(saidFile.c_str(), "");
  std::string ended;
  // With no stdoutPath, standard output goes into the same side file as standard error and so
  // joins the summary.
  const int status = platform::runProgram(argv, stdoutPath.empty() ? saidFile : stdoutPath.c_str(), saidFile,
                                          limits, &ended);
  const std::string summary = toolmessages::summaryOfFile(name, saidFile);
  if (status != 0) {
    OFLOG_ERROR(pixscrubLogger, name << " ended: " << ended);
    if (!summary.empty()) OFLOG_ERROR(pixscrubLogger, summary);
  } else if (!summary.empty()) {
    OFLOG_WARN(pixscrubLogger, summary);
  }
  if (said != NULL) {
    // When nothing was read, said is set to an empty text.
    char *text = ReadTxt(saidFile.c_str(), "");
    *said = isEmpty(text) ? "" : text;
    if (!isEmpty(text)) free(text);
  }
  deleteFile(saidFile.c_str(), "");
  return status;
}
