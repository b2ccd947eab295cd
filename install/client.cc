/*
 * Builds the ViewPoint client package: a root-only ClientVP6 folder in the add-on directory,
 * holding a script, copies of the programs and add-on files, the parameter file and the device
 * name. clientScript composes the script from a header that re-runs it as root, the authentication
 * commands without the lines that runIsInstaller-style checks drop, a cd into the script's folder
 * and go.sh's text. buildClientPackage stops at once only when the folder cannot be made root's or
 * no device name appears. Other failures clear its result while the remaining files are still
 * written, most of them noted in install.OUT through note.
 */
#include "install/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "platform/paths.h"

namespace install {

namespace {

// A line that runs the installer itself: its first word is "install" or a
// path ending in "/install".
bool runsInstaller(const std::string &line) {
  // The first word ends at a blank, tab, ';', '&' or '|'. For example, "  ./sub/install -x" yields
  // "./sub/install", which is dropped. The bare "/install" is only 8 characters, so that line is
  // kept.
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  size_t end = line.find_first_of(" \t;&|", start);
  const std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return word == "install" || (word.size() > 8 && word.compare(word.size() - 8, 8, "/install") == 0);
}

void note(const InstallLayout &layout, const std::string &text) {
  const std::string line = "install: " + text + "\n";
  appendLogNoSync(layout.dataDir.c_str(), datadir::kInstallOut, line.data(), line.size());
}

}  // namespace

std::string clientScript(const std::string &authCommands, const std::string &goSh) {
  std::string text =
      "#!/bin/sh\n"
      "# Installs this site's configuration as a ViewPoint client; runs itself again as root when needed.\n"
      "if [ \"$(id -u)\" -ne 0 ]; then exec sudo -- /bin/sh \"$0\" \"$@\"; fi\n";
  size_t start = 0;
  while (start < authCommands.size()) {
    // A last line without a newline is still taken, and a final newline adds no empty line. For
    // example, "a\nb" gives "a\nb\n", while blank lines in between are kept.
    size_t end = authCommands.find('\n', start);
    if (end == std::string::npos) end = authCommands.size();
    const std::string line = authCommands.substr(start, end - start);
    if (!runsInstaller(line)) text += line + "\n";
    start = end + 1;
  }
  // go.sh's relative names then resolve inside the package folder, wherever the script is started
  // from.
  text += "\ncd \"$(dirname \"$0\")\"\n";
  return text + goSh;
}

int buildClientPackage(const InstallChoices &c, const InstallLayout &layout, const std::string &goSh,
                       int nameWaitSeconds) {
  const std::string dir = platform::joinPath(addonDirectory(c).c_str(), "ClientVP6");
  // An existing folder is reused; the chmod and chown that follow force mode 0700 and root
  // ownership whatever it had before.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    note(layout, "cannot make the client package folder " + dir + ": " + strerror(errno));
    return 0;
  }
  if (chmod(dir.c_str(), 0700) != 0 || chown(dir.c_str(), 0, 0) != 0) {
    note(layout, "cannot make the client package folder " + dir + " root's alone");
    return 0;
  }
  int complete = 1;
  // Without auth.sh in the installation folder the script carries no authentication commands.
  char *auth = ReadTxt(".", kAuthScript);
  const std::string authText = isEmpty(auth) ? "" : auth;
  if (!isEmpty(auth)) free(auth);
  const std::string script = platform::joinPath(dir.c_str(), kClientScript);
  if (!writeTxt(dir.c_str(), kClientScript, clientScript(authText, goSh).c_str()) ||
      chmod(script.c_str(), 0700) != 0) {
    note(layout, "cannot write " + script);
    complete = 0;
  }

  std::vector<std::string> files = {"download", "edgehub", "storescp", "dcmdump", datadir::kDictionary};
  if (c.router) files.push_back("dcmsend");
  if (c.mode != Mode::kNone)
    for (const char *p : {"ffmpeg", "dcmj2pnm", "dump2dcm", "pixscrub", "frameout", "gdcmconv", "dcm2pdf",
                          "transcodr", "tagpeek", "img2dcm", "dcmodify"})
      files.push_back(p);
  for (const auto &addon : addonFiles()) files.push_back(addon.first);
  const std::vector<std::string> required = requiredPackageFiles(c);
  for (const std::string &f : files) {
    const bool needed = std::find(required.begin(), required.end(), f) != required.end();
    // A file missing from the installation folder is skipped unless requiredPackageFiles names it.
    // A required one is still copied, and its failure is noted.
    if (!fileExists(".", f.c_str()) && !needed) continue;
    if (copyDirFile(".", f.c_str(), dir.c_str(), f.c_str()) != 0) {
      note(layout, "cannot copy " + f + " into the client package");
      complete = 0;
    }
  }
  // The data directory's copy of the parameters (go.sh put it there).
  const char *parms = readSmallTxt(layout.dataDir.c_str(), datadir::kInstallParms, 1);
  // A failed write of the parameters clears the result without a note.
  if (!writeTxt(dir.c_str(), datadir::kInstallParms, parms)) complete = 0;

  // The device name: the service writes it at its first start.
  std::string name = readSmallTxt(layout.dataDir.c_str(), datadir::kHostName, 1);
  // There is one more read after waiting, and none when nameWaitSeconds is 0 or less.
  if (name.empty() && nameWaitSeconds > 0) {
    sleep(static_cast<unsigned>(nameWaitSeconds));
    name = readSmallTxt(layout.dataDir.c_str(), datadir::kHostName, 1);
  }
  if (name.empty()) {
    note(layout, "the service has no device name yet: the client package has no CLIENTVP6.txt");
    // The result is 0 here even though the script and files may already be in the folder.
    return 0;
  }
  if (!writeTxt(dir.c_str(), datadir::kClientVp6, name.c_str())) complete = 0;
  return complete;
}

}  // namespace install
