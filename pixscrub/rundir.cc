/*
 * Creates a run directory of this process inside the work directory with mkdtemp, makes it the
 * current directory, and removes its whole tree on remove or destruction. Before creating it, run
 * directories of ended processes are cleared from the work directory. An empty path_ means no
 * directory is held, so remove and the destructor then do nothing, and a second remove is
 * harmless.
 */
#include "pixscrub/rundir.h"

#include "core/base/datadir.h"
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

OFString absolutePath(const OFString &path) {
  if (path.empty() || path[0] == '/') return path;
  // getcwd with NULL and 0 allocates a buffer of the needed size, freed below; when it fails the
  // relative path is returned unchanged.
  char *cwd = getcwd(NULL, 0);
  if (cwd == NULL) return path;
  OFString absolute = cwd;
  free(cwd);
  // The slash is added only when missing, so a current directory of "/" and a path "a" give "/a",
  // not "//a".
  if (absolute.empty() || absolute[absolute.length() - 1] != '/') absolute += "/";
  return absolute + path;
}

RunDirectory::~RunDirectory() { remove(); }

bool RunDirectory::create(const OFString &workDir, OFString &error) {
  workDir_ = workDir;
  datadir::removeAbandonedScrubRunDirs(workDir.c_str());
  char pid[32];
  snprintf(pid, sizeof pid, "%ld.", static_cast<long>(getpid()));
  std::string name = std::string(workDir.c_str()) + "/" + kRunDirPrefix + pid + "XXXXXX";
  // mkdtemp replaces the trailing six X characters in place, which is why the writable buffer of
  // name is passed.
  if (mkdtemp(&name[0]) == NULL) {
    error = OFString("cannot create a work directory in ") + workDir + ": " + strerror(errno);
    return false;
  }
  path_ = name.c_str();
  if (chdir(path_.c_str()) != 0) {
    error = OFString("cannot enter ") + path_ + ": " + strerror(errno);
    // The directory just made is still empty, so rmdir removes it and no stray run directory stays
    // behind.
    rmdir(path_.c_str());
    path_.clear();
    return false;
  }
  return true;
}

void RunDirectory::remove() {
  if (path_.empty()) return;
  // Out of the directory before it goes; the work directory still exists.
  if (chdir(workDir_.c_str()) != 0 && chdir("/") != 0) {
  }
  platform::removeTree(path_.c_str());
  path_.clear();
}
