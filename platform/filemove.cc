#include "platform/filemove.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/beneath.h"

namespace platform {

namespace {

// A rename that never replaces a file at the target; 0 or an error number.
int renameNoReplace(int fromDir, const char *from, int toDir, const char *to) {
  if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: the name is tested first.
  struct stat st;
  if (fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

int renameInto(int fromDir, const char *from, int toDir, const char *to, bool replace) {
  if (!replace) return renameNoReplace(fromDir, from, toDir, to);
  return renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

// The temporary name beside toName: the prefix, the process id and a number
// of this process's own, then as much of toName's end as keeps the whole
// name within the file systems' limit.
std::string temporaryName(const char *toName) {
  static std::atomic<unsigned> counter{0};
  const char *slash = strrchr(toName, '/');
  std::string own = slash ? slash + 1 : toName;
  const std::string head = std::string(kMoveTemporaryPrefix) + std::to_string(static_cast<long>(getpid())) + "." +
                           std::to_string(counter.fetch_add(1)) + ".";
  if (head.size() + own.size() > NAME_MAX) own = own.substr(own.size() - (NAME_MAX - head.size()));
  const std::string dir = slash ? std::string(toName, static_cast<size_t>(slash - toName) + 1) : "";
  return dir + head + own;
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in dirFd is (still) the file open as fd.
bool names(int dirFd, const char *name, int fd) {
  struct stat named, open;
  return fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 && sameFile(named, open);
}

// The directory that holds name in dirFd, for its flush.
void syncDirectoryOf(int dirFd, const char *name) {
  const char *slash = strrchr(name, '/');
  const std::string dir = slash ? (slash == name ? "/" : std::string(name, static_cast<size_t>(slash - name))) : ".";
  const int fd = openat(dirFd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Owner and mode as far as this process and the file system let them go
// with a copy (a share may keep its own): no reason to fail a move.
void takeOwnerAndMode(int fd, const struct stat &st) {
  const int owned = fchown(fd, st.st_uid, st.st_gid);
  const int moded = fchmod(fd, st.st_mode & 07777);
  static_cast<void>(owned + moded);
}

// The whole file open as in, with its mode, owner and times, as the new
// file temp in toDir, flushed; 0 or an error number (nothing is left then).
int copyWhole(int in, const struct stat &st, int toDir, const std::string &temp) {
  const int out = openat(toDir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errno;
  int err = 0;
  errno = 0;
  const long long copied = copyOpenFile(in, out);
  // A file that changed its size meanwhile is still being written.
  if (copied != static_cast<long long>(st.st_size)) err = copied < 0 && errno ? errno : EAGAIN;
  if (!err) {
    takeOwnerAndMode(out, st);
    // The modification time goes with the file: the queues and the export
    // watcher judge a file's age by it.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out, times) != 0) err = errno;
  }
  if (!err && fsync(out) != 0) err = errno;
  if (close(out) != 0 && !err) err = errno;
  if (err) unlinkat(toDir, temp.c_str(), 0);
  return err;
}

// The move of a regular file across file systems.
int moveByCopy(int fromDir, const char *fromName, int toDir, const char *toName, bool replace) {
  const int in = openat(fromDir, fromName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return errno == ELOOP ? EXDEV : errno;
  struct stat st;
  int err = fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EXDEV;
  if (!err && !replace) {
    // Known taken before anything is copied; the rename below decides.
    struct stat taken;
    if (fstatat(toDir, toName, &taken, AT_SYMLINK_NOFOLLOW) == 0) err = EEXIST;
  }
  const std::string temp = temporaryName(toName);
  if (!err) err = copyWhole(in, st, toDir, temp);
  if (!err) {
    err = renameInto(toDir, temp.c_str(), toDir, toName, replace);
    if (err) unlinkat(toDir, temp.c_str(), 0);
  }
  if (!err) {
    syncDirectoryOf(toDir, toName);
    // Only the file that was copied goes; a file put at its name meanwhile
    // is another one, and the one copied has left that name already.
    int removal = 0;
    if (names(fromDir, fromName, in) && unlinkat(fromDir, fromName, 0) != 0) removal = errno;
    if (removal && names(fromDir, fromName, in)) {
      err = removal;
      const int copy = openat(toDir, toName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat placed;
      // The copy leaves the target while it is still the copy.
      if (copy >= 0 && fstat(copy, &placed) == 0 && placed.st_size == st.st_size && names(toDir, toName, copy))
        unlinkat(toDir, toName, 0);
      if (copy >= 0) close(copy);
    }
  }
  close(in);
  return err;
}

bool digitsThenPoint(const char *&p) {
  const char *start = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == start || *p != '.') return false;
  ++p;
  return true;
}

}  // namespace

int moveFileAt(int fromDir, const char *fromName, int toDir, const char *toName, bool replace) {
  if (!fromName || !toName || !*fromName || !*toName) return EINVAL;
  const int err = renameInto(fromDir, fromName, toDir, toName, replace);
  return err == EXDEV ? moveByCopy(fromDir, fromName, toDir, toName, replace) : err;
}

bool isMoveTemporary(const char *name) {
  if (!name || strncmp(name, kMoveTemporaryPrefix, strlen(kMoveTemporaryPrefix)) != 0) return false;
  const char *p = name + strlen(kMoveTemporaryPrefix);
  return digitsThenPoint(p) && digitsThenPoint(p);
}

void removeMoveTemporaries(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(listing))
    if (isMoveTemporary(e->d_name)) stale.push_back(e->d_name);
  for (const std::string &name : stale) {
    struct stat st;
    if (fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dirfd(listing), name.c_str(), 0);
  }
  closedir(listing);
}

}  // namespace platform
