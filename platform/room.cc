#include "platform/room.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/filemove.h"

namespace platform {

namespace {

// The bytes of the probe: a block of the usual size, as any file takes.
constexpr size_t kProbeBytes = 4096;

int writeProbe(int fd) {
  char block[kProbeBytes];
  memset(block, 'r', sizeof block);
  const ssize_t n = write(fd, block, sizeof block);
  if (n < 0) return errno;
  if (n != static_cast<ssize_t>(sizeof block)) return ENOSPC;
  return fsync(fd) == 0 ? 0 : errno;
}

// The probe write in the directory open as dirFd; 0 or an error number.
int probe(int dirFd) {
  int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string name;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without nameless files: a name that scans pass by.
    name = std::string(kMoveTemporaryPrefix) + std::to_string(static_cast<long>(getpid())) + ".0.room";
    unlinkat(dirFd, name.c_str(), 0);
    fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return errno;
  int err = writeProbe(fd);
  if (close(fd) != 0 && !err) err = errno;
  if (!name.empty()) unlinkat(dirFd, name.c_str(), 0);
  return err;
}

}  // namespace

int testWrite(const char *dir) {
  const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno;
  const int err = probe(dirFd);
  close(dirFd);
  return err;
}

int roomToWrite(const char *dir, unsigned long long bytes) {
  const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno;
  int err = probe(dirFd);
  struct statvfs fs;
  if (!err && fstatvfs(dirFd, &fs) != 0) err = errno;
  close(dirFd);
  if (err) return err;
  // Root may use the blocks and inodes that a file system keeps back.
  const bool root = geteuid() == 0;
  const unsigned long long freeBytes =
      static_cast<unsigned long long>(root ? fs.f_bfree : fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
  const unsigned long long freeInodes = root ? fs.f_ffree : fs.f_favail;
  if (freeBytes < bytes || freeBytes < kRoomFloorBytes) return ENOSPC;
  // A file system that counts no inodes (f_files 0) has no bound on them.
  if (fs.f_files != 0 && freeInodes < kRoomFloorInodes) return ENOSPC;
  return 0;
}

}  // namespace platform
