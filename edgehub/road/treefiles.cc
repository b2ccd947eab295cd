/*
 * Reads, writes, copies and lists files of a directory that is held open as a descriptor; every
 * lookup goes through openat or fstatat on that descriptor, and none follows a link at the last
 * component. openTreeFile returns a regular file together with a duplicate of its directory. The
 * read functions take the whole file by offset. writeTreeFile and copyIntoTree create new
 * owner-only entries with O_EXCL. namesOpenFile compares device and inode to tell whether a name
 * still leads to an open file.
 */
#include "edgehub/road/treefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Only a single path component passes, so "a/b", "." and ".." are refused before any openat.
bool singleName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool writeAll(int fd, const char *bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    // EINTR is retried; a write of zero bytes returns false, so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool openTreeFile(int dirFd, const std::string &name, platform::BeneathFile *file) {
  if (!singleName(name)) return false;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  // A file with a second name is taken like any other (devices and EMR
  // programs write by linking): that another account cannot link a file it
  // may not read into these directories is the kernel's part
  // (fs.protected_hardlinks, which the install sets and the service checks
  // at start).
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return false;
  }
  // The duplicate lets the caller remove name by descriptor after dirFd is closed; if it cannot be
  // made, fd is closed and nothing is handed out.
  const int dir = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) {
    close(fd);
    return false;
  }
  file->fd = fd;
  file->dirFd = dir;
  file->name = name;
  return true;
}

std::string openFileText(int fd) {
  std::string text;
  char piece[65536];
  // pread reads by offset and leaves the file position of fd where it was.
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, piece, sizeof piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(piece, static_cast<size_t>(n));
    at += n;
  }
  for (char &c : text)
    if (c == '\0') c = ' ';
  return text;
}

std::string treeFileText(int dirFd, const std::string &name) {
  platform::BeneathFile file;
  return openTreeFile(dirFd, name, &file) ? openFileText(file.fd) : "";
}

bool writeTreeFile(int dirFd, const std::string &name, const std::string &text) {
  if (!singleName(name)) return false;
  // For example, name "a.txt" in process 4321 becomes "a.txt.SV.4321"; a leftover of that name is
  // unlinked first so that O_EXCL can create it.
  const std::string temp = name + ".SV." + std::to_string(static_cast<long>(getpid()));
  unlinkat(dirFd, temp.c_str(), 0);
  const int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text.data(), text.size());
  if (close(fd) != 0) ok = false;
  // The rename runs only after every byte is written and the close succeeded, so name never shows
  // partial text.
  ok = ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0;
  if (!ok) unlinkat(dirFd, temp.c_str(), 0);
  return ok;
}

int copyIntoTree(int fd, int dirFd, const std::string &name) {
  if (!singleName(name)) return -1;
  const int out = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  if (platform::copyOpenFile(fd, out) >= 0) return out;
  close(out);
  unlinkat(dirFd, name.c_str(), 0);
  return -1;
}

std::vector<std::string> treeNames(int dirFd) {
  std::vector<std::string> names;
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR *listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return names;
  }
  while (struct dirent *e = readdir(listing))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(listing);
  return names;
}

bool namesOpenFile(int dirFd, const std::string &name, int fd) {
  struct stat open, named;
  return fd >= 0 && fstat(fd, &open) == 0 && fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::string pinnedPath(int fd) {
  return "/proc/" + std::to_string(static_cast<long>(getpid())) + "/fd/" + std::to_string(fd);
}
