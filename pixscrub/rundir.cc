#include "pixscrub/rundir.h"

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

// Removes the entries of the directory open as fd, then closes it.
int removeContents(int fd) {
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  int result = 0;
  for (const std::string &name : names) {
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || removeContents(sub) != 0 || unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) result = -1;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) {
      result = -1;
    }
  }
  closedir(dir);
  return result;
}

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
  for (const std::string &name : abandoned) removeTree((std::string(workDir.c_str()) + "/" + name).c_str());
}

}  // namespace

int removeTree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path);
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int contents = removeContents(fd);
  return rmdir(path) == 0 ? contents : -1;
}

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
  removeTree(path_.c_str());
  path_.clear();
}
