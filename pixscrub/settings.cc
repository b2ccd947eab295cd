#include "pixscrub/settings.h"

#include <sys/stat.h>

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/ofstd/ofstd.h"
#include "platform/paths.h"

OFLogger pixscrubLogger = OFLog::getLogger("dcmtk.apps.pixscrub");
OFString dictionaryPath;

bool pixelWorkAsked(const ScrubSettings &settings) {
  return settings.scalingType != SCALE_NONE || settings.clipGiven || !settings.cropValues.empty();
}

bool rubOutAsked(const ScrubSettings &settings) {
  return settings.scalingType == SCALE_NONE && !settings.clipGiven && !settings.cropValues.empty();
}

OFString processProgram(const ScrubSettings &settings, const char *name) {
  if (settings.processDir.empty()) return name;
  return platform::joinPath(settings.processDir.c_str(), name).c_str();
}

OFString dirOf(const OFString &path) {
  const size_t slash = path.rfind('/');
  if (slash == OFString_npos) return ".";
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
  std::vector<std::string> command = {program.c_str(), "-g", "-q", "+E", "--update-meta-info"};
  commandText = program + " -g -q +E --update-meta-info";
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
  const unsigned long long size = stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
  // Unknown: a deflated data set inflates to several times its file.
  return platform::imageRunLimits(size, decodedBytes ? decodedBytes : 16 * size);
}

platform::RunLimits rebuildLimits() {
  // The runner's defaults: the output may be as large as the input's pixels.
  return platform::RunLimits();
}
