/*
 * Turns a study's cached PDF report into an EMR message through the outside program reportwire,
 * and prunes old entries from the HL7 cache. runReportwire first leaves the message text beside
 * the PDF, then starts reportwire by argument vector (no shell) and sends one cloud log whenever
 * the conversion did not run cleanly.
 */
#include "edgehub/emr/emrreport.h"

#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/dicom/safename.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "platform/paths.h"
#include "platform/process.h"

using platform::joinPath;

namespace {
constexpr size_t kTypeTextMax = 32;
}

void runReportwire(const EdgeConfig &config, const EdgeState &state, const std::string &key,
                   const std::string &message, const std::string &outputDir) {
  if (!state.pdfToHl7 || key.empty()) return;
  const std::string name = safeFileName(key);
  const char *cache = config.hl7CacheDir;
  char copy[1024];
  snprintf(copy, sizeof copy, "%s.pdf.txt", name.c_str());
  writeTxt(cache, copy, message.c_str());
  char pdf[1024];
  snprintf(pdf, sizeof pdf, "%s/%s.pdf", cache, name.c_str());
  // The message copy is written even without a PDF; a missing or empty PDF ends the call here,
  // with no log.
  if (!fileHasData(pdf, "")) return;

  // 127 stays when no program is started (no process directory or no output directory), so those
  // cases also send the failure log below.
  int status = 127;
  // Only the process directory's reportwire: never one that PATH finds;
  // and only into an output directory that could be opened.
  if (!isEmpty(config.processDir) && !outputDir.empty()) {
    const std::string type = std::string(state.interfaceTypeText).substr(0, kTypeTextMax);
    const std::vector<std::string> argv = {
        joinPath(config.processDir, "reportwire"), "-v", "--skyvar", "--data-dir", config.dataDir,
        "--type", type, "--process-dir", config.processDir, "--cache-dir", cache, pdf, outputDir};
    platform::RunLimits limits;
    limits.seconds = kReportwireSeconds;
    limits.nullInput = true;
    const std::string output = joinPath(config.dataDir, datadir::kReportwireToolOutput);
    status = platform::runProgram(argv, output, output, limits);
  }
  if (status != 0) sendLog(config.dataDir, "EMR Skyvar: reportwire FAILED", state.verbose, state.quiet);
}

void cleanHl7Cache(const EdgeConfig &config, const char *dir) {
  if (isEmpty(dir)) return;
  // With no input directory an entry older than 14400 seconds goes: one changed 5 hours ago (18000
  // seconds) is removed.
  const long limit = isEmpty(config.hl7InputDir) ? kHl7CacheSeconds : kHl7CacheInputSeconds;
  DIR *d = opendir(dir);
  if (!d) return;
  std::vector<std::string> old;
  const time_t now = time(nullptr);
  while (struct dirent *e = readdir(d)) {
    const std::string path = joinPath(dir, e->d_name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (now - st.st_mtime > limit) old.push_back(path);
  }
  closedir(d);
  // Unlinking waits until the listing is closed, so the directory is not changed while readdir
  // walks it.
  for (const std::string &path : old) unlink(path.c_str());
}
