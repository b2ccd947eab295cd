/*
 * Opens names given relative to a root descriptor so that the result lies below the root and no
 * component is a link, using openat2 where the kernel has it and otherwise a walk, one component
 * at a time, from a duplicate of the root. Both walks split names with components().
 * openBeneathWithDirectory keeps the holding directory open beside the file, so that stillNamed
 * can later compare inodes before a rename or unlink by descriptor. copyOpenFile and relativeBelow
 * stand apart: one copies bytes by offset, the other turns an absolute path into the relative form
 * these opens take.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// -1 with ENOSYS where the kernel has no openat2.
int callOpenat2(int rootFd, const char *relative, int flags, unsigned mode) {
#ifdef SYS_openat2
  struct open_how how;
  // Zeroed first, so that fields not set below, such as resolve bits and mode, are zero, which
  // openat2 requires.
  memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned long long>(flags);
  // openat2 refuses a nonzero mode without O_CREAT or O_TMPFILE (EINVAL), so mode is passed only
  // with them.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, rootFd, relative, &how, sizeof how);
    // EAGAIN: a rename elsewhere raced with the lookup; it is safe to retry.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
#else
  (void)rootFd, (void)relative, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

// Empty and "." parts are dropped and ".." is kept for callers to refuse: "a//./b/" gives
// {"a","b"}, and "", "/" and "./." give none.
std::vector<std::string> components(const char *relative) {
  std::vector<std::string> parts;
  std::string part;
  for (const char *p = relative;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return parts;
}

// The walk of older kernels: each directory opened with O_NOFOLLOW from the
// one before; ".." is refused outright (it cannot be checked without
// resolving).
}  // namespace

int openBeneathByWalk(int rootFd, const char *relative, int flags, unsigned mode) {
  if (relative == nullptr || relative[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  flags |= O_CLOEXEC;
  const std::vector<std::string> parts = components(relative);
  // Nothing left to open, as for "." or "./": EINVAL rather than handing back the root itself.
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  // A duplicate, so that the loop can close each directory it leaves without closing the caller's
  // rootFd.
  int dir = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      close(dir);
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == parts.size();
    // Only the last component gets the caller's flags and mode; every earlier one is an O_PATH
    // directory that exists only to continue the walk.
    const int next = last ? openat(dir, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                          : openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    const int err = errno;
    close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  return dir;
}

int openBeneath(int rootFd, const char *relative, int flags, unsigned mode) {
  if (relative == nullptr || relative[0] == '\0' || relative[0] == '/') {
    // nullptr or "" give EINVAL, "/x" gives EXDEV.
    errno = relative && relative[0] == '/' ? EXDEV : EINVAL;
    return -1;
  }
  flags |= O_CLOEXEC;
  const int fd = callOpenat2(rootFd, relative, flags, mode);
  // Only ENOSYS leads to the walk; a refusal by openat2 (ELOOP, EXDEV) is returned as it stands.
  if (fd >= 0 || errno != ENOSYS) return fd;
  return openBeneathByWalk(rootFd, relative, flags, mode);
}

int openDirectory(const char *path) {
  for (;;) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Retried on EINTR alone; every other failure returns -1 with errno.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int openDirectoryNoLinksByWalk(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  // A leading slash starts the walk at "/", any other name at the working directory; components
  // drops the slash itself.
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::vector<std::string> parts = components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    // O_NOFOLLOW with O_DIRECTORY fails a link with ENOTDIR, as it fails a
    // file: the entry's own type tells the two apart.
    struct stat st;
    int err = 0;
    // Looked at first without following, so that a link is reported as ELOOP, not as the ENOTDIR
    // the open would give.
    if (fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      err = ELOOP;
    } else {
      const bool last = i + 1 == parts.size();
      // Only the last directory is opened for reading, so the descriptor returned can be listed;
      // earlier ones are O_PATH.
      const int next = openat(dir, parts[i].c_str(),
                              (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        err = errno;
        // Exchanged for a link since the look.
        if (err == ENOTDIR && fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          err = ELOOP;
      } else {
        close(dir);
        dir = next;
        continue;
      }
    }
    close(dir);
    errno = err;
    return -1;
  }
  // The walk left dir as an O_PATH descriptor, which cannot be read, hence the reopen through ".".
  if (parts.empty()) {
    // "/" or ".": the start itself, opened for reading.
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    close(dir);
    errno = err;
    return fd;
  }
  return dir;
}

int openDirectoryNoLinks(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
#ifdef SYS_openat2
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // No RESOLVE_BENEATH and AT_FDCWD as the start: absolute names, relative names and ".." resolve
  // as usual, and only links are refused.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // ENOSYS breaks out to the walk; any other result is final.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    break;
  }
#endif
  return openDirectoryNoLinksByWalk(path);
}

// Copying is deleted, so each descriptor is closed by one owner only.
BeneathFile::~BeneathFile() {
  if (fd >= 0) close(fd);
  if (dirFd >= 0) close(dirFd);
}

bool BeneathFile::stillNamed() const {
  struct stat open, named;
  // False when either descriptor is unset, when the name is gone, or when device or inode differ.
  return fd >= 0 && dirFd >= 0 && fstat(fd, &open) == 0 &&
         fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

int openBeneathWithDirectory(int rootFd, const std::string &relative, int flags, BeneathFile *file) {
  std::string path = relative;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return EINVAL;
  // A directory named "." reuses a duplicate of the root; another is opened beneath it and then
  // serves as the root of the second openBeneath.
  const int dir = dirPart == "." ? fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                 : openBeneath(rootFd, dirPart.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return errno;
  const int fd = openBeneath(dir, name.c_str(), flags);
  // On failure the directory is closed and file is not touched, so its descriptors stay -1.
  if (fd < 0) {
    const int err = errno;
    close(dir);
    return err;
  }
  file->dirFd = dir;
  file->fd = fd;
  file->name = name;
  return 0;
}

long long copyOpenFile(int in, int out) {
  char buffer[65536];
  long long copied = 0;
  for (;;) {
    // pread at the count so far leaves in's position alone; a 100000-byte file is read as 65536,
    // 34464, then 0, and 100000 is returned.
    const ssize_t n = pread(in, buffer, sizeof buffer, static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return copied;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes would loop forever, so it fails with EIO.
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return -1;
      }
      done += w;
    }
    copied += n;
  }
}

std::string relativeBelow(const std::string &root, const std::string &path) {
  auto normal = [](const std::string &p) {
    std::string out;
    for (const std::string &part : components(p.c_str())) out += "/" + part;
    return out.empty() ? std::string("/") : out;
  };
  if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/') return "";
  // Both are rebuilt from components: "/r/" and "/r//a/b/" become "/r" and "/r/a/b", which gives
  // "a/b".
  const std::string r = normal(root), p = normal(path);
  if (r == "/") return p.size() > 1 ? p.substr(1) : "";
  // Refuses the root itself ("/r" below "/r") and a mere prefix ("/rx/a" below "/r", where the
  // character after "/r" is not a slash).
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return "";
  return p.substr(r.size() + 1);
}

}  // namespace platform
