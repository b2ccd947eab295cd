#include "pixscrub/rundir.h"

#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The process id in a run directory's name, or 0 when the name is none.
long ownerOf(const char *name) {
  const size_t prefix = strlen(kRunDirPrefix);
  if (strncmp(name, kRunDirPrefix, prefix) != 0) return 0;
  char *end = NULL;
  const long pid = strtol(name + prefix, &end, 10);
  return pid > 0 && end != NULL && *end == '.' && strlen(end + 1) == 6 ? pid : 0;
}

// Run directories of processes that no longer run hold the work files of a
// run that was killed: patient data that nobody will remove otherwise.
void removeAbandoned(const OFString &workDir) {
  DIR *dir = opendir(workDir.c_str());
  if (dir == NULL) return;
  std::vector<std::string> abandoned;
  while (struct dirent *e = readdir(dir)) {
    const long pid = ownerOf(e->d_name);
    if (pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) abandoned.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string &name : abandoned) platform::removeTree((std::string(workDir.c_str()) + "/" + name).c_str());
}

}  // namespace

OFString absolutePath(const OFString &path) {
  if (path.empty() || path[0] == '/') return path;
  char *cwd = getcwd(NULL, 0);
  if (cwd == NULL) return path;
  OFString absolute = cwd;
  free(cwd);
  if (absolute.empty() || absolute[absolute.length() - 1] != '/') absolute += "/";
  return absolute + path;
}

RunDirectory::~RunDirectory() { remove(); }

bool RunDirectory::create(const OFString &workDir, OFString &error) {
  workDir_ = workDir;
  removeAbandoned(workDir);
  char pid[32];
  snprintf(pid, sizeof pid, "%ld.", static_cast<long>(getpid()));
  std::string name = std::string(workDir.c_str()) + "/" + kRunDirPrefix + pid + "XXXXXX";
  if (mkdtemp(&name[0]) == NULL) {
    error = OFString("cannot create a work directory in ") + workDir + ": " + strerror(errno);
    return false;
  }
  path_ = name.c_str();
  if (chdir(path_.c_str()) != 0) {
    error = OFString("cannot enter ") + path_ + ": " + strerror(errno);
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
