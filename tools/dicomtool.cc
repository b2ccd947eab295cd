#include "tools/dicomtool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "core/base/datadir.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace dicomtool {

int fail(const char *tool, const std::string &text) {
  fprintf(stderr, "%s: %s\n", tool, text.c_str());
  return 1;
}

void useDictionary(const std::string &path) {
  // Read by the toolkit when it first needs the dictionary, and inherited
  // by the programs run from here.
  if (!path.empty()) setenv("DCMDICTPATH", path.c_str(), 1);
}

void useDataDirDictionary(const std::string &dataDir) {
  if (dataDir.empty()) return;
  const std::string dictionary = platform::joinPath(dataDir.c_str(), datadir::kDictionary);
  if (platform::pathExists(dictionary.c_str())) useDictionary(dictionary);
}

bool load(DcmFileFormat &file, const std::string &path) {
  return file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect).good();
}

long frameCount(DcmDataset *dataset) {
  Sint32 frames = 0;
  if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 0) return frames;
  return 1;
}

bool isDicomFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char head[132];
  return in.read(head, sizeof head) && std::string(head + 128, 4) == "DICM";
}

unsigned long long fileBytes(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

int runToolkit(const std::vector<std::string> &argv, const platform::RunLimits &limits) {
  std::string ended;
  const int status = platform::runProgram(argv, "", "", limits, &ended);
  if (status != 0) {
    const size_t slash = argv[0].rfind('/');
    fprintf(stderr, "%s ended: %s\n", argv[0].substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
            ended.c_str());
  }
  return status;
}

}  // namespace dicomtool
