#include "install/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "install/client.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace install {

namespace {

constexpr const char kRecordScript[] = "go.cmd";
constexpr const char kRunScript[] = "go.sh";

int fail(const std::string &message) {
  fprintf(stderr, "install: %s\n", message.c_str());
  return 1;
}

// The script is made anew, whole.
bool writeScript(const char *name, const std::string &text) { return writeTxt(".", name, text.c_str()) == 1; }

// Each missing directory of the path is made with the mode, whatever the
// creation mask; existing ones stay as they are.
bool makeDirectory(const std::string &dir, mode_t mode) {
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (mkdir(part.c_str(), mode) == 0) {
      if (chmod(part.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

}  // namespace

int runInstall(const RunSettings &settings) {
  const InstallLayout layout = InstallLayout::under(settings.root);
  // Whatever happens now, the last install's mark no longer stands for
  // what is installed.
  deleteFile(layout.dataDir.c_str(), datadir::kInstallGood);
  InstallParams params;
  if (FILE *file = fopen(kParameterFile, "r")) {
    const std::string problem = loadInstallParams(file, &params);
    fclose(file);
    if (!problem.empty()) return fail(problem + "; nothing was installed");
  } else if (errno != ENOENT) {
    return fail(std::string("cannot read ") + kParameterFile + ": " + strerror(errno));
  }
  InstallChoices choices;
  const std::string problem = deriveChoices(params, settings.processorCount, settings.now, &choices);
  if (!problem.empty()) return fail(problem + "; nothing was installed");

  std::string missing;
  for (const std::string &file : requiredPackageFiles(choices))
    if (!fileExists(".", file.c_str())) missing += (missing.empty() ? "" : ", ") + file;
  if (!missing.empty())
    return fail("the installation folder lacks " + missing + ", which this installation needs; nothing was installed");

  const std::vector<Step> steps = installSteps(choices);
  const std::string goSh = renderSh(steps, choices, layout);
  if (goSh.empty()) return fail("a value cannot stand in a service unit; nothing was installed");
  if (!writeScript(kRecordScript, renderCmd(steps, choices)) || !writeScript(kRunScript, goSh))
    return fail(std::string("cannot write ") + kRecordScript + " and " + kRunScript + " in the installation folder");

  // The data directory is there before the script runs: its log goes there.
  // The programs' directory is open to all; the data directory holds
  // patient data and is root's alone (go.sh closes an existing one).
  if (!makeDirectory(layout.processDir, 0755) || !makeDirectory(layout.dataDir, 0700))
    return fail("cannot make " + layout.dataDir + ": " + strerror(errno));
  if (choices.vp6) writeTxt(layout.dataDir.c_str(), datadir::kClientVp6Head, "ME");

  const std::string log = platform::joinPath(layout.dataDir.c_str(), datadir::kInstallOut);
  const int status = platform::runProgram(
      {"/bin/sh", "-c", std::string("exec /bin/sh ") + kRunScript + " >> \"$1\" 2>&1", "sh", log}, "", "");
  if (status != 0)
    return fail(std::string(kRunScript) + " failed (exit status " + std::to_string(status) + "): see " + log);
  if (!writeTxt(layout.dataDir.c_str(), datadir::kInstallGood, datadir::kYes))
    return fail("cannot write " + platform::joinPath(layout.dataDir.c_str(), datadir::kInstallGood));
  if (choices.vp6 && !buildClientPackage(choices, layout, goSh, settings.clientNameWaitSeconds))
    fprintf(stderr, "install: the client package is incomplete: see %s\n", log.c_str());
  printf("install: installed; the log is %s\n", log.c_str());
  return 0;
}

}  // namespace install
