/*
 * Helpers shared by the toolkit-based tools: error reporting, choosing the data dictionary through
 * DCMDICTPATH, loading whole files, counting frames, checking the DICOM magic, measuring file
 * sizes, and running a toolkit program with its output captured. runToolkit has the most going on.
 * It opens a pipe and starts a thread that drains the read end. It passes the write end to
 * platform::runProgram as both output paths, through its /proc/self/fd name. It then closes the
 * write end so the reader reaches end of file, joins the thread and prints only the summary.
 */
#include "tools/dicomtool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "core/base/datadir.h"
#include "core/base/toolmessages.h"
#include "core/dicom/toolkitlog.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace dicomtool {

namespace {

// The toolkit programs' messages kept for their summary; more is read and
// not kept.
constexpr size_t kMessagesMax = 4u << 20;

}  // namespace

int fail(const char *tool, const std::string &text) {
  fprintf(stderr, "%s: %s\n", tool, text.c_str());
  return 1;
}

void startValueFreeLog() { installValueFreeToolkitLog(); }

std::string conditionText(const OFCondition &condition) { return valueFreeToolkitText(condition.text()); }

void useDictionary(const std::string &path) {
  // Read by the toolkit when it first needs the dictionary, and inherited
  // by the programs run from here.
  if (!path.empty()) setenv("DCMDICTPATH", path.c_str(), 1);
}

void useDataDirDictionary(const std::string &dataDir) {
  if (dataDir.empty()) return;
  const std::string dictionary = platform::joinPath(dataDir.c_str(), datadir::kDictionary);
  // The dictionary is named only when the file exists, so a data directory without one leaves
  // DCMDICTPATH as it was.
  if (platform::pathExists(dictionary.c_str())) useDictionary(dictionary);
}

bool load(DcmFileFormat &file, const std::string &path) {
  return file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect).good();
}

long frameCount(DcmDataset *dataset) {
  Sint32 frames = 0;
  // A missing, zero or negative NumberOfFrames counts as one frame.
  if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 0) return frames;
  return 1;
}

bool isDicomFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char head[132];
  // The 128-byte preamble is followed by "DICM" at offset 128. A file shorter than 132 bytes fails
  // the read and gives false.
  return in.read(head, sizeof head) && std::string(head + 128, 4) == "DICM";
}

unsigned long long fileBytes(const std::string &path) {
  struct stat st;
  // A failed stat gives 0, the same as an empty file.
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

int runToolkit(const std::vector<std::string> &argv, const platform::RunLimits &limits) {
  const size_t slash = argv.empty() ? std::string::npos : argv[0].rfind('/');
  // The name is argv[0] after its last slash, so "/usr/bin/dcmj2pnm" gives "dcmj2pnm"; an empty
  // argv gives "".
  const std::string name = argv.empty() ? "" : argv[0].substr(slash == std::string::npos ? 0 : slash + 1);
  // The program writes into a pipe that a thread drains while it runs:
  // what it says never reaches a file or this tool's streams.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail(name.c_str(), "cannot make a pipe for its messages");
  std::string said;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past kMessagesMax, reads go on but are dropped, so the program is never blocked by a full
      // pipe. With 10 bytes of room left and 100 read, 10 are kept.
      if (said.size() < kMessagesMax) said.append(buffer, std::min(static_cast<size_t>(n), kMessagesMax - said.size()));
    }
  });
  const std::string pipePath = "/proc/self/fd/" + std::to_string(pipeFds[1]);
  std::string ended;
  const int status = platform::runProgram(argv, pipePath, pipePath, limits, &ended);
  // This process still holds a write end until here; without the close, read never returns 0 and
  // join waits forever.
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);
  if (status != 0) fprintf(stderr, "%s ended: %s\n", name.c_str(), ended.c_str());
  const std::string summary = toolmessages::summary(name, said);
  if (!summary.empty()) fprintf(stderr, "%s\n", summary.c_str());
  return status;
}

}  // namespace dicomtool
