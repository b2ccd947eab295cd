/*
 * Stat-based tests, whole-file reads, rewrites through a per-process temporary name, unlocked
 * appends, copies, moves, deletes, directory listing and counting, a process probe and an
 * owner-only opener for trust settings. Most UTF-16 twins narrow both parts to UTF-8 and call the
 * byte-path version. readWhole hands back the shared static emptyText on every empty or failed
 * read, so toRing and other callers tell it apart with isEmpty and free only real buffers.
 * writeTxt tries the atomic rewrite first and falls back to a direct write only when the target is
 * then missing or empty.
 */
#include "core/base/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/keyvalues.h"
#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "platform/filemove.h"
#include "platform/paths.h"

using platform::joinPath;
using platform::utf16ToUtf8;

static std::string narrow(const char16_t *text) { return utf16ToUtf8(text); }

std::string rewriteTempPath(const std::string &target) {
  // Example: a name "port.txt" in process 4711 gives "port.txt.SV.4711".
  return target + ".SV." + std::to_string(static_cast<long>(getpid()));
}

static int statPath(const std::string &path, struct stat *st) { return stat(path.c_str(), st); }

// ---- tests ----

int fileExists(const char *dir, const char *name) {
  struct stat st;
  // Any successful stat counts, so a directory of that name also exists.
  return statPath(joinPath(dir, name), &st) == 0;
}

int fileHasData(const char *dir, const char *name) {
  struct stat st;
  // A zero-length file counts as unset, the same as a missing one.
  return statPath(joinPath(dir, name), &st) == 0 && st.st_size > 0;
}

long long fileSize(const char *dir, const char *name) {
  struct stat st;
  // A missing file and an empty file both give 0.
  return statPath(joinPath(dir, name), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

time_t fileModTime(const char *dir, const char *name) {
  struct stat st;
  return statPath(joinPath(dir, name), &st) == 0 ? st.st_mtime : 0;
}

int fileExistsW(const char16_t *dir, const char16_t *name) {
  // Each UTF-16 part is converted to UTF-8 before the byte-path test runs.
  return fileExists(narrow(dir).c_str(), narrow(name).c_str());
}
int fileHasDataW(const char16_t *dir, const char16_t *name) {
  return fileHasData(narrow(dir).c_str(), narrow(name).c_str());
}
long long fileSizeW(const char16_t *dir, const char16_t *name) {
  return fileSize(narrow(dir).c_str(), narrow(name).c_str());
}
time_t fileModTimeW(const char16_t *dir, const char16_t *name) {
  return fileModTime(narrow(dir).c_str(), narrow(name).c_str());
}

// ---- whole-file reads ----

static char emptyText[1];

// Loops over short writes and retries EINTR; a zero-byte write counts as failure so the loop
// cannot spin.
static bool writeAll(int fd, const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The buffer is sized from fstat, one byte more for the NUL. A missing file returns emptyText
// silently, while fstat, malloc and read failures are reported. Bytes added after fstat are not
// read.
static char *readWhole(const std::string &path, const char *mallocMessage, const char *readMessage) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return emptyText;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    reportSystemError(readMessage);
    close(fd);
    return emptyText;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *buf = static_cast<char *>(malloc(size + 1));
  if (!buf) {
    reportSystemError(mallocMessage);
    close(fd);
    return emptyText;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reportSystemError(readMessage);
      free(buf);
      close(fd);
      return emptyText;
    }
    if (n == 0) break;  // the file shrank while we read it
    got += static_cast<size_t>(n);
  }
  close(fd);
  // An empty file yields the static emptyText, never an allocated empty string.
  if (got == 0) {
    free(buf);
    return emptyText;
  }
  // Inner NULs become blanks so the C string covers the whole content: "a\0b" reads as "a b".
  for (size_t i = 0; i < got; ++i)
    if (buf[i] == '\0') buf[i] = ' ';
  buf[got] = '\0';
  return buf;
}

char *ReadTxt(const char *dir, const char *name) {
  return readWhole(joinPath(dir, name), "ReadTxt: Malloc returned NULL", "readTxt: Read failed");
}

char *readTxt(const char16_t *dir, const char16_t *name) {
  return readWhole(joinPath(narrow(dir).c_str(), narrow(name).c_str()),
                   "readTxt: Malloc returned NULL", "readTxt: Read failed");
}

// The heap buffer is copied into scratch memory and freed; the empty case frees nothing, since
// emptyText is static. Trimming works on the scratch copy.
static char *toRing(char *text, int trimIt) {
  if (isEmpty(text)) return scratchDup("");
  char *out = scratchDup(text);
  free(text);
  return trimIt ? trim(out) : out;
}

char *readSmallTxt(const char *dir, const char *name, int trimIt) {
  return toRing(ReadTxt(dir, name), trimIt);
}

char *readSmallTxtW(const char16_t *dir, const char16_t *name, int trimIt) {
  return toRing(readTxt(dir, name), trimIt);
}

// ---- writes ----

// The file's owner may read and write it (a left-over temporary file may
// have been read-only). Group and others keep what the creation mask gave
// them: a service's files stay its own.
static void ownerReadWrite(int fd) {
  struct stat st;
  // 07777 keeps the setuid, setgid and sticky bits and only adds owner read and write.
  if (fstat(fd, &st) == 0) fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

// The directory part of a path ("." when it has none) and its last part.
static void splitPath(const std::string &path, std::string *dir, std::string *name) {
  // Examples: "a/b/c" gives "a/b" and "c"; "/x" gives "/" and "x"; "x" gives "." and "x".
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tries at a temporary name that keeps being taken between its removal and
// the creation (an account that writes the directory, racing us).
constexpr int kTempNameTries = 3;

// Writes the bytes to the temporary name and renames it over the target in
// one step, so a reader sees the old or the new content and a failed write
// leaves the old content in place.
//
// The directory may be one that another account writes (the HL7 folders),
// and our process id is no secret: whatever stands at the temporary name -
// a left-over of ours, or a link planted there - is removed, and the file
// is created new with O_EXCL|O_NOFOLLOW, relative to the directory's
// descriptor, so no link can lead the write elsewhere. The rename goes
// through the same descriptor; a link at the target's name is replaced, not
// followed.
static int rewrite(const std::string &target, const void *bytes, size_t length, bool setMode) {
  std::string dirPath, name;
  splitPath(target, &dirPath, &name);
  // An O_PATH descriptor serves only as the anchor for the *at calls below.
  const int dirFd = open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // Only the name is used, so the temporary file lands in the target's own directory and renameat
  // stays within one file system.
  const std::string temp = rewriteTempPath(name);
  int fd = -1;
  // Only EEXIST retries (the name was recreated between unlink and create); any other error stops
  // at once. After three EEXIST results fd stays -1 and the rewrite returns 0.
  for (int i = 0; fd < 0 && i < kTempNameTries; ++i) {
    unlinkat(dirFd, temp.c_str(), 0);
    fd = openat(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0 && errno != EEXIST) break;
  }
  int result = 0;
  if (fd >= 0) {
    bool ok = writeAll(fd, bytes, length);
    // writeTxtW passes setMode false, so its files keep the mode that 0664 and the creation mask
    // give.
    if (ok && setMode) ownerReadWrite(fd);
    // A failing close counts as a failed write, since delayed write errors can surface there.
    if (close(fd) != 0) ok = false;
    if (ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0) result = 1;
    // Every failure removes the temporary file and leaves the target untouched.
    if (!result) unlinkat(dirFd, temp.c_str(), 0);
  }
  close(dirFd);
  return result;
}

// The target is missing or empty after a rewrite that could not be done:
// write it directly once.
static int writeDirect(const std::string &target, const char *text) {
  // Whatever stands at the target is removed, then created exclusively. fsync must succeed before
  // 1 is returned, and a failed write removes the file, so no partial value stays at the target.
  platform::removeFile(target.c_str());
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return 0;
  bool ok = writeAll(fd, text, strlen(text)) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) platform::removeFile(target.c_str());
  return ok ? 1 : 0;
}

int writeData(const char *dir, const char *name, const void *bytes, size_t length) {
  return rewrite(joinPath(dir, name), bytes, length, true);
}

int writeTxt(const char *dir, const char *name, const char *text) {
  // Null counts as empty; an empty text never reaches the direct fallback, because *text is then
  // 0.
  if (!text) text = "";
  std::string target = joinPath(dir, name);
  if (rewrite(target, text, strlen(text), true)) return 1;
  struct stat st;
  // The fallback applies only to a missing target or a regular file of size zero; a directory or
  // other non-regular entry there is left alone.
  bool missingOrEmpty = stat(target.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
  if (missingOrEmpty && *text) return writeDirect(target, text);
  return 0;
}

int writeTxtW(const char16_t *dir, const char16_t *name, const char *text) {
  if (!text) text = "";
  // Unlike writeTxt, this has no direct-write fallback.
  return rewrite(joinPath(narrow(dir).c_str(), narrow(name).c_str()), text, strlen(text), false);
}

int writeUtf8TxtW(const char16_t *dir, const char16_t *name, const char16_t *text) {
  return writeTxtW(dir, name, narrow(text).c_str());
}

static int appendPath(const std::string &path, const void *bytes, size_t length) {
  // O_APPEND puts each write at the current end of the file.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    reportSystemError("appendLogNoSync failed");
    return 0;
  }
  // A failed write is only reported; the result stays 1 because the file opened.
  if (!writeAll(fd, bytes, length)) reportSystemError("AppendLogNoSync failed to write");
  close(fd);
  return 1;
}

int appendLogNoSync(const char *dir, const char *name, const void *bytes, size_t length) {
  return appendPath(joinPath(dir, name), bytes, length);
}

int appendFile(const char *source, const char *target) {
  FILE *in = fopen(source, "rb");
  // An unopenable source gives 1 and leaves the target as it was.
  if (!in) return 1;
  int result = 1;
  if (fseek(in, 0, SEEK_END) == 0) {
    long size = ftell(in);
    rewind(in);
    // A negative ftell leaves buf null and takes the malloc report.
    char *buf = size >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (!buf) {
      reportSystemError("appendFile: Malloc returned NULL");
    } else if (fread(buf, 1, static_cast<size_t>(size), in) != static_cast<size_t>(size)) {
      reportSystemError("appendFile: Read failed");
    } else {
      appendPath(target, buf, static_cast<size_t>(size));
      // 0 is returned once the bytes are handed to appendPath, whatever appendPath returns.
      result = 0;
    }
    free(buf);
  }
  fclose(in);
  return result;
}

int writeLine(const char *text, const char *path) {
  // "ab+" creates the file if needed and appends; each line ends in CR LF.
  FILE *f = fopen(path, "ab+");
  if (!f) {
    fprintf(stderr, "Warning:  writeLine failed (directory gone?)\n");
    return 0;
  }
  fprintf(f, "%s\r\n", text ? text : "");
  fflush(f);
  fclose(f);
  return 1;
}

// ---- copies, moves and deletes ----

int copyFile(const char *source, const char *target) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  // The target is truncated, so an existing file is overwritten.
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (out < 0) {
    close(in);
    return 1;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error marks failure, and the n <= 0 test then ends the loop.
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  // A failed copy removes the target, so no truncated copy remains.
  if (!ok) platform::removeFile(target);
  return ok ? 0 : 1;
}

static std::string slashJoin(const char *dir, const char *name) {
  // Unlike joinPath, this always inserts "/": ("d", "") gives "d/". Null parts count as empty.
  return std::string(dir ? dir : "") + "/" + (name ? name : "");
}

int copyDirFile(const char *dir, const char *name, const char *dir2, const char *name2) {
  return copyFile(slashJoin(dir, name).c_str(), slashJoin(dir2, name2).c_str());
}

// Every move goes through the platform's, which also moves between file
// systems.
int moveFile(const char *source, const char *target) {
  if (platform::moveFileAt(AT_FDCWD, source, AT_FDCWD, target, true) == 0) return 0;
  // Clear the way only while there is still something to move.
  if (!platform::pathExists(source)) return 1;
  // An empty name makes target the whole path, so the existing target is removed before the second
  // attempt.
  deleteFile(target, "");
  return platform::moveFileAt(AT_FDCWD, source, AT_FDCWD, target, true) == 0 ? 0 : 1;
}

int moveFileNoReplace(const char *source, const char *target) {
  return platform::moveFileAt(AT_FDCWD, source, AT_FDCWD, target, false) == 0 ? 0 : 1;
}

int moveDirFile(const char *dir, const char *name, const char *dir2, const char *name2) {
  return moveFile(slashJoin(dir, name).c_str(), slashJoin(dir2, name2).c_str());
}

int moveFileW(const char16_t *source, const char16_t *target) {
  return moveFile(narrow(source).c_str(), narrow(target).c_str());
}

int moveDirFileW(const char16_t *dir, const char16_t *name, const char16_t *dir2, const char16_t *name2) {
  return moveFile(slashJoin(narrow(dir).c_str(), narrow(name).c_str()).c_str(),
                  slashJoin(narrow(dir2).c_str(), narrow(name2).c_str()).c_str());
}

int deleteFile(const char *dir, const char *name) {
  return platform::removeFile(joinPath(dir, name).c_str()) == 0 ? 0 : 1;
}

int deleteFileW(const char16_t *dir, const char16_t *name) {
  std::string path = joinPath(narrow(dir).c_str(), narrow(name).c_str());
  // This twin calls unlink directly instead of platform::removeFile.
  return unlink(path.c_str()) == 0 ? 0 : 1;
}

// ---- directories and lines ----

char **listDirFiles(const char *dir, int *count, Memory *pool) {
  // KeyValues serves as a set: each name maps to the static "1", and a repeated name adds no
  // second entry.
  KeyValues<char> names(64);
  static char one[] = "1";
  DIR *d = opendir(dir);
  if (d) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      struct stat st;
      // stat follows links, so a link to a regular file is listed and a link to a directory is
      // not.
      if (stat(joinPath(dir, e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.insert(e->d_name, one, 64);
    }
    closedir(d);
  }
  return names.keys(count, pool, 0);
}

int countDirEntries(const char *dir, const char *prefix) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  // A null or empty prefix counts every entry.
  size_t pl = prefix ? strlen(prefix) : 0;
  int n = 0;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (pl && strncasecmp(e->d_name, prefix, pl) != 0) continue;
    struct stat st;
    if (stat(joinPath(dir, e->d_name).c_str(), &st) != 0) continue;
    // An entry with no write bit for owner, group or others is skipped.
    if ((st.st_mode & 0222) == 0) continue;  // read-only
    ++n;
  }
  closedir(d);
  return n;
}

int isProcessRunning(long pid, const char *name) {
  if (pid <= 0) return 0;
  // Signal 0 only probes. EPERM means the process exists under another user, so it counts as
  // running.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  if (isEmpty(name)) return 1;
  // /proc files report no size: read the name as a stream.
  std::string commPath = "/proc/" + std::to_string(pid) + "/comm";
  FILE *f = fopen(commPath.c_str(), "r");
  if (!f) return 0;
  char comm[64] = "";
  bool got = fgets(comm, sizeof comm, f) != nullptr;
  fclose(f);
  // The name is compared without case as a prefix of comm, so "store" also matches a process whose
  // comm starts "storescp".
  int match = got && strncasecmp(comm, name, strlen(name)) == 0;
  return match;
}

// ---- deployment settings files ----

FILE *openOwnerOnlyFile(const char *path, const char *who, const char *consequence, bool *missing) {
  *missing = false;
  FILE *file = fopen(path, "rb");
  if (!file) {
    // Only ENOENT counts as missing, and it prints nothing; every other open error is reported.
    if (errno == ENOENT) {
      *missing = true;
      return nullptr;
    }
    fprintf(stderr, "%s: cannot open %s: %s; %s\n", who, path, errorText(errno), consequence);
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "%s: %s is not a readable plain file; %s\n", who, path, consequence);
    fclose(file);
    return nullptr;
  }
  // Example: mode 0640 & 077 is 040, so the file is refused; 0600 and 0400 pass.
  if (st.st_mode & 077) {
    fprintf(stderr,
            "%s: %s decides what the programs trust but group or others may read or write it (mode %03o); "
            "allow its owner only (chmod 600); %s\n",
            who, path, static_cast<unsigned>(st.st_mode & 0777), consequence);
    fclose(file);
    return nullptr;
  }
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}
