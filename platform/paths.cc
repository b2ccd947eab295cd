/*
 * Joins paths, converts between UTF-8 and UTF-16, removes files and whole trees without following
 * links, creates files that appear whole under a name never taken before, and reads plain files up
 * to a bound. writeNewFile first tries a nameless file and falls back to a hidden temporary name;
 * both routes write through writeAll, which syncs the data before the link, and the directory is
 * synced afterwards. Both path reads open through readPlainPath and share readPlainFd.
 */
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::string joinPath(const char *dir, const char *name) {
  // A null dir is taken as empty, and an empty name adds no separator: joinPath("a", "") gives
  // "a", while joinPath("a", "b") gives "a/b".
  std::string path(dir ? dir : "");
  if (name && *name) {
    path += kPathSeparator;
    path += name;
  }
  return path;
}

// Picks one to four bytes by the code point's range. For example, U+00E9 becomes 0xC3 (0xC0 | 0xE9
// >> 6) and then 0xA9 (0x80 | 0x29).
static void putUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16ToUtf8(const char16_t *text) {
  std::string out;
  if (!text) return out;
  for (const char16_t *p = text; *p; ++p) {
    char32_t c = *p;
    // p[1] is read only after a high surrogate; a NUL there is no low surrogate, so the loop stops
    // at the NUL. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    putUtf8(out, c);
  }
  return out;
}

// Decodes one UTF-8 sequence at p; returns its length (at least 1) and the
// code point, U+FFFD for anything malformed.
static size_t takeUtf8(const unsigned char *p, char32_t &c) {
  // C0 and C1 are rejected as leads because they could only start overlong forms, and F5 and above
  // because they would exceed U+10FFFF. A bad continuation returns i, so the offending byte is
  // decoded afresh as the next sequence.
  unsigned char b = p[0];
  size_t n;
  char32_t min;
  if (b < 0x80) { c = b; return 1; }
  if (b >= 0xC2 && b <= 0xDF) { n = 2; c = b & 0x1F; min = 0x80; }
  else if (b >= 0xE0 && b <= 0xEF) { n = 3; c = b & 0x0F; min = 0x800; }
  else if (b >= 0xF0 && b <= 0xF4) { n = 4; c = b & 0x07; min = 0x10000; }
  else { c = 0xFFFD; return 1; }
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) { c = 0xFFFD; return i; }  // also stops at the NUL
    c = (c << 6) | (p[i] & 0x3F);
  }
  // min catches overlong three- and four-byte forms: E0 80 80 decodes to 0, which is below 0x800,
  // so it becomes U+FFFD with length 3.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  return n;
}

std::u16string utf8ToUtf16(const char *text) {
  std::u16string out;
  if (!text) return out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    char32_t c;
    p += takeUtf8(p, c);
    // For example, 0x1F600 - 0x10000 = 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool pathExists(const char *path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return path && lstat(path, &st) == 0;
}

namespace {

// Removes the entries of the directory open as fd, then closes it.
int removeContents(int fd) {
  // Once fdopendir succeeds, the DIR owns fd and closedir closes it; on failure fd must be closed
  // here.
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -1;
  }
  // The names are gathered before any removal, so the listing is not read while its entries
  // vanish.
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  int result = 0;
  for (const std::string &name : names) {
    struct stat st;
    // An entry that is already gone is skipped without counting as a failure.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A failure marks the result but does not stop removal of the remaining entries; the
      // recursive call closes sub itself.
      if (sub < 0 || removeContents(sub) != 0 || unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) result = -1;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) {
      result = -1;
    }
  }
  closedir(dir);
  return result;
}

}  // namespace

int removeTree(const char *path) {
  struct stat st;
  // A path that does not exist counts as removed.
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  // A link is unlinked itself; its target is left alone.
  if (!S_ISDIR(st.st_mode)) return unlink(path);
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int contents = removeContents(fd);
  // rmdir is tried even after a failure inside, and it then fails on the leftover entries.
  return rmdir(path) == 0 ? contents : -1;
}

int removeFile(const char *path) {
  if (unlink(path) == 0) return 0;
  int err = errno;
  struct stat st;
  // The first unlink's error is returned when the path has gone meanwhile or is no regular file.
  if (lstat(path, &st) != 0) return err;
  if (!S_ISREG(st.st_mode)) return err;
  // Still there: give its owner write permission and try once more (group
  // and others get nothing they did not have).
  chmod(path, (st.st_mode & 07777) | S_IWUSR);
  if (unlink(path) == 0) return 0;
  return errno;
}

namespace {

int writeAll(int fd, const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  // Short writes are continued from where they stopped. A write of zero bytes is reported as EIO
  // so the loop cannot spin.
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return fsync(fd) == 0 ? 0 : errno;
}

// A nameless file linked to its name once it is whole. -1 when the file
// system (or a missing /proc) does not allow it, so the caller falls back.
int writeNameless(int dirFd, const char *name, const void *bytes, size_t length) {
  // Opening "." with O_TMPFILE makes an unnamed file in dirFd. The three errors listed mean the
  // file system lacks support and select the fallback; any other error is returned as is.
  const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : errno;
  int result = writeAll(fd, bytes, length);
  if (result == 0) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Linking the /proc entry with AT_SYMLINK_FOLLOW names the open file. ENOENT, meaning no
    // /proc, selects the fallback, while EEXIST goes back to the caller.
    if (linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW) != 0) result = errno == ENOENT ? -1 : errno;
  }
  close(fd);
  return result;
}

// The same through a hidden temporary name beside the target; link(), unlike
// rename(), fails on a taken name instead of replacing it.
int writeThroughTemporary(int dirFd, const char *name, const void *bytes, size_t length) {
  static std::atomic<unsigned> counter{0};
  char temp[300];
  // The pid and counter keep temporary names apart across processes and threads, and %.200s keeps
  // the result within temp.
  snprintf(temp, sizeof temp, ".%.200s.new.%d.%u", name, static_cast<int>(getpid()), counter.fetch_add(1));
  const int fd = openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int result = writeAll(fd, bytes, length);
  close(fd);
  if (result == 0 && linkat(dirFd, temp, dirFd, name, 0) != 0) result = errno;
  // The temporary name is removed whether or not the link succeeded.
  unlinkat(dirFd, temp, 0);
  return result;
}

}  // namespace

int writeNewFile(const char *dir, const char *name, const void *bytes, size_t length) {
  // name must be a single path component.
  if (!dir || !name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return EINVAL;
  const int dirFd = open(*dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno;
  int result = writeNameless(dirFd, name, bytes, length);
  if (result == -1) result = writeThroughTemporary(dirFd, name, bytes, length);
  if (result == 0) fsync(dirFd);  // the new name survives a crash too
  close(dirFd);
  return result;
}

int writeNewFileUnderFreeName(const char *dir, unsigned count, const std::function<std::string(unsigned)> &name,
                              const void *bytes, size_t length, std::string *taken) {
  int rc = EEXIST;
  // The loop stops at the first result other than EEXIST; a count of 0 returns EEXIST.
  for (unsigned i = 0; i < count && rc == EEXIST; ++i) {
    const std::string candidate = name(i);
    rc = writeNewFile(dir, candidate.c_str(), bytes, length);
    if (rc == 0 && taken) *taken = candidate;
  }
  return rc;
}

bool readPlainFd(int fd, size_t max, std::string *out, struct stat *st) {
  struct stat own;
  if (!st) st = &own;
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  // out is cleared even when the descriptor is no plain file.
  out->clear();
  char piece[8192];
  while (ok && out->size() < max) {
    const ssize_t n = read(fd, piece, std::min(sizeof piece, max - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // End of file ends the read with ok still true.
    if (n <= 0) break;
    out->append(piece, static_cast<size_t>(n));
  }
  return ok;
}

bool readWholePlainFd(int fd, size_t max, std::string *out, struct stat *st) {
  // No file holds more than SIZE_MAX bytes.
  if (max == SIZE_MAX) return readPlainFd(fd, max, out, st);
  // One byte beyond max is requested to detect a larger file. With max 10, an 11-byte file yields
  // 11 bytes, which exceeds 10, so the call returns false.
  return readPlainFd(fd, max + 1, out, st) && out->size() <= max;
}

// One of the two reads above, of the file at path (a link not followed, no
// writer waited for).
static bool readPlainPath(const std::string &path, size_t max, std::string *out, struct stat *st,
                          bool (*read)(int, size_t, std::string *, struct stat *)) {
  // With O_NONBLOCK, opening a FIFO does not wait for a writer, and readPlainFd then rejects it as
  // no regular file. With O_NOFOLLOW, a link at the name fails to open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = read(fd, max, out, st);
  close(fd);
  return ok;
}

bool readPlainFile(const std::string &path, size_t max, std::string *out, struct stat *st) {
  return readPlainPath(path, max, out, st, readPlainFd);
}

bool readWholePlainFile(const std::string &path, size_t max, std::string *out, struct stat *st) {
  return readPlainPath(path, max, out, st, readWholePlainFd);
}

bool syncFile(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

void syncDirectory(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // A failed sync is not reported.
  fsync(fd);
  close(fd);
}

}  // namespace platform
