#include "platform/outputkeeper.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/beneath.h"
#include "platform/process.h"

namespace platform {

namespace {

// Descriptors of the keeper, from 3 on.
enum { kDirFd = 3, kFirstStream = 4 };
constexpr int kStreams = 2;
constexpr int kFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// One stream: its pipe, its file and the names, all made before the fork
// (the keeper, forked from a threaded process, allocates nothing).
struct Stream {
  int pipe = -1;
  int file = -1;
  std::string name, older;
  size_t size = 0;
};

void closeIfOpen(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void writeAll(int fd, const char *bytes, size_t n, size_t *written) {
  while (n > 0) {
    const ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // no room: the bytes go, the service goes on
    bytes += w;
    n -= static_cast<size_t>(w);
    *written += static_cast<size_t>(w);
  }
}

// Writes what came, in pieces of at most the bound, beginning the file
// anew (the full one kept as the older) before a piece that would pass it.
void keep(Stream &s, const char *bytes, size_t n, size_t bound) {
  while (n > 0) {
    const size_t piece = n < bound ? n : bound;
    if (s.file < 0 || s.size + piece > bound) {
      if (s.file >= 0) renameat(kDirFd, s.name.c_str(), kDirFd, s.older.c_str());
      closeIfOpen(s.file);
      s.file = openat(kDirFd, s.name.c_str(), kFileFlags | O_TRUNC, 0600);
      s.size = 0;
    }
    if (s.file >= 0) writeAll(s.file, bytes, piece, &s.size);
    bytes += piece;
    n -= piece;
  }
}

[[noreturn]] void runKeeper(Stream (&streams)[kStreams], size_t bound) {
  // The service's controls are for the service: the keeper ends when the
  // writers are gone.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) sigaction(sig, &ignore, nullptr);
  static char buffer[64 * 1024];
  struct pollfd polled[kStreams];
  for (int i = 0; i < kStreams; ++i) polled[i] = {streams[i].pipe, POLLIN, 0};
  for (int live = kStreams; live > 0;) {
    if (poll(polled, kStreams, -1) < 0) continue;
    for (int i = 0; i < kStreams; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = read(polled[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        keep(streams[i], buffer, static_cast<size_t>(n), bound);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(polled[i].fd);
        polled[i].fd = -1;
        --live;
      }
    }
  }
  _exit(0);
}

// In the keeper: its own descriptors at fixed numbers, nothing else of the
// process's (a socket or a lock would otherwise outlive the service), and
// /dev/null as its standard streams.
void arrangeKeeperDescriptors(int dir, Stream (&streams)[kStreams]) {
  const int movedDir = fcntl(dir, F_DUPFD_CLOEXEC, 16);
  int moved[kStreams][2];
  for (int i = 0; i < kStreams; ++i) {
    moved[i][0] = fcntl(streams[i].pipe, F_DUPFD_CLOEXEC, 16);
    moved[i][1] = fcntl(streams[i].file, F_DUPFD_CLOEXEC, 16);
  }
  dup3(movedDir, kDirFd, O_CLOEXEC);
  for (int i = 0; i < kStreams; ++i) {
    streams[i].pipe = kFirstStream + 2 * i;
    streams[i].file = kFirstStream + 2 * i + 1;
    dup3(moved[i][0], streams[i].pipe, O_CLOEXEC);
    dup3(moved[i][1], streams[i].file, O_CLOEXEC);
  }
  closeDescriptorsFrom(kFirstStream + 2 * kStreams);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
}

}  // namespace

bool keepOutputBounded(const char *dir, const char *errName, const char *outName, size_t bound, OutputFiles files,
                       pid_t *keeper) {
  Stream streams[kStreams];
  streams[0].name = errName;
  streams[1].name = outName;
  int writeEnds[kStreams] = {-1, -1};
  const int dirFd = openDirectory(dir);
  bool ready = dirFd >= 0;
  for (int i = 0; ready && i < kStreams; ++i) {
    Stream &s = streams[i];
    s.older = s.name + kOlderOutputSuffix;
    int ends[2];
    s.file = openat(dirFd, s.name.c_str(), kFileFlags | (files == OutputFiles::kTruncate ? O_TRUNC : 0), 0600);
    struct stat st;
    ready = s.file >= 0 && fstat(s.file, &st) == 0 && pipe2(ends, O_CLOEXEC) == 0;
    if (ready) s.size = static_cast<size_t>(st.st_size);
    if (ready) {
      s.pipe = ends[0];
      writeEnds[i] = ends[1];
    }
  }
  pid_t pid = -1;
  if (ready) pid = fork();
  if (pid == 0) {
    for (int &end : writeEnds) close(end);
    arrangeKeeperDescriptors(dirFd, streams);
    runKeeper(streams, bound);
  }
  const int saved = errno;
  // Standard error, then standard output; dup2 leaves them open across exec.
  if (pid > 0) {
    if (keeper) *keeper = pid;
    dup2(writeEnds[0], 2);
    dup2(writeEnds[1], 1);
  }
  for (int i = 0; i < kStreams; ++i) {
    closeIfOpen(streams[i].pipe);
    closeIfOpen(streams[i].file);
    closeIfOpen(writeEnds[i]);
  }
  if (dirFd >= 0) close(dirFd);
  errno = saved;
  return pid > 0;
}

}  // namespace platform
