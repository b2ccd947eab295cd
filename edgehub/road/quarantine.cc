/*
 * Moves files that cannot be processed into a per-data-directory quarantine under dated, numbered
 * names, and keeps that directory within an age and total-size bound. admit and sweep both hold
 * admissionLock and open the directory through openQuarantine, which enforces its owner and mode.
 * Both then hand the open descriptor to sweepOpen, which lists the regular files and removes them
 * oldest first. The age of a file comes from the stamp written into its name, which entryTime
 * reads back; the file's modification time is used only when the name carries none.
 */
#include "edgehub/road/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "platform/beneath.h"
#include "platform/filemove.h"
#include "platform/paths.h"

namespace quarantine {

namespace {

// The kept part of a file's own name, so that the whole name stays within
// the file system's limit of 255 bytes.
constexpr size_t kNameKept = 200;
// Admissions of one process at a time: the workers share the directory, and
// a sweep must not count a file that another admission is moving.
std::mutex admissionLock;

// The quarantine directory of dataDir, made when missing, opened without
// following a link; it must be a directory of this user's, and is made
// owner-only. -1 with errno.
int openQuarantine(const char *dataDir, bool create) {
  const int data = platform::openDirectory(dataDir);
  if (data < 0) return -1;
  // An existing directory is accepted. errno is saved around close so that the caller sees the
  // mkdirat error.
  if (create && mkdirat(data, datadir::kQuarantineDir, 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    close(data);
    errno = err;
    return -1;
  }
  // O_NOFOLLOW makes a link standing in place of the directory fail here rather than be followed.
  // errno is taken before close can change it.
  const int dir = openat(data, datadir::kQuarantineDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  close(data);
  if (dir < 0) {
    errno = err;
    return -1;
  }
  struct stat st;
  // A directory owned by another user is refused with EPERM. Any mode other than 0700 is
  // tightened, and a failed fchmod refuses it as well.
  if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || ((st.st_mode & 07777) != 0700 && fchmod(dir, 0700) != 0)) {
    close(dir);
    errno = EPERM;
    return -1;
  }
  return dir;
}

// Gives the 15-character UTC form that entryTime parses back; for example, time 0 gives
// "19700101-000000".
std::string stamp(time_t when) {
  struct tm utc;
  gmtime_r(&when, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

// The name's last kNameKept bytes; a name that is no plain name is "file".
std::string keptName(const std::string &name) {
  std::string out = name.find('/') == std::string::npos ? name : name.substr(name.rfind('/') + 1);
  if (out.empty() || out == "." || out == "..") out = "file";
  // Keeps the tail of the name so its extension survives; a 250-byte name keeps its last 200
  // bytes.
  if (out.size() > kNameKept) out = out.substr(out.size() - kNameKept);
  return out;
}

// The kept file name in dir, made owner-only.
void ownerOnly(int dir, const std::string &name) {
  // O_NOFOLLOW stops the chmod from reaching a file through a link. On failure the mode is left as
  // it is.
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  fchmod(fd, 0600);
  close(fd);
}

struct Kept {
  std::string name;
  time_t entered;
  unsigned long long size;
};

int sweepOpen(int dir, bool startUp, const std::string &keep, const char *dataDir) {
  // The listing works on a duplicate descriptor because closedir closes the descriptor it was
  // given, and the caller still owns dir.
  const int listFd = dup(dir);
  DIR *listing = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!listing) {
    if (listFd >= 0) close(listFd);
    return 0;
  }
  std::vector<Kept> files;
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Half-written move copies are never counted. They are deleted only at start-up, after the
    // listing is closed.
    if (name.compare(0, strlen(platform::kMoveTemporaryPrefix), platform::kMoveTemporaryPrefix) == 0) {
      if (startUp) stale.push_back(name);
      continue;
    }
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const time_t entered = entryTime(name);
    files.push_back({name, entered ? entered : st.st_mtime, static_cast<unsigned long long>(st.st_size)});
  }
  closedir(listing);
  for (const std::string &name : stale) unlinkat(dir, name.c_str(), 0);

  int removed = 0;
  auto remove = [&](const Kept &file, const char *why) {
    if (unlinkat(dir, file.name.c_str(), 0) != 0) return false;
    fprintf(stderr, "Quarantine: %s removed (%s)\n", file.name.c_str(), why);
    ++removed;
    return true;
  };
  // The oldest first; names of one second in their order.
  std::sort(files.begin(), files.end(), [](const Kept &a, const Kept &b) {
    return a.entered != b.entered ? a.entered < b.entered : a.name < b.name;
  });
  const time_t now = time(nullptr);
  unsigned long long total = 0;
  std::vector<Kept> left;
  for (const Kept &file : files) {
    // keep is exempt from the age bound. A file whose unlink fails stays counted in the total.
    if (file.name != keep && now - file.entered > kMaxAgeSeconds && remove(file, "older than 30 days")) continue;
    left.push_back(file);
    total += file.size;
  }
  // Oldest first: with a bound of 2048 MiB and 2100 MiB kept, files go until the total is at most
  // the bound. keep is skipped, so if keep alone exceeds the bound, the total can stay above it.
  const unsigned long long bound = maxBytes(dataDir);
  for (const Kept &file : left) {
    if (total <= bound) break;
    if (file.name == keep) continue;
    if (remove(file, "over the quarantine's size bound")) total -= file.size;
  }
  return removed;
}

}  // namespace

time_t entryTime(const std::string &name) {
  // YYYYMMDD-HHMMSS.
  if (name.size() < 16 || name[8] != '-' || name[15] != '.') return 0;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return 0;
  struct tm utc = {};
  utc.tm_year = atoi(name.substr(0, 4).c_str()) - 1900;
  utc.tm_mon = atoi(name.substr(4, 2).c_str()) - 1;
  utc.tm_mday = atoi(name.substr(6, 2).c_str());
  utc.tm_hour = atoi(name.substr(9, 2).c_str());
  utc.tm_min = atoi(name.substr(11, 2).c_str());
  utc.tm_sec = atoi(name.substr(13, 2).c_str());
  const time_t when = timegm(&utc);
  return when > 0 ? when : 0;
}

unsigned long long maxBytes(const char *dataDir) {
  const char *text = datadir::readSetting(dataDir, datadir::kQuarantineSize);
  unsigned long long mib = kDefaultMaxMiB;
  // Only a value starting with a digit is parsed. The limit ~0ULL >> 20 keeps the shift into bytes
  // from overflowing; for example, "512" gives 536870912.
  if (*text >= '0' && *text <= '9') {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno == 0 && *end == '\0' && value <= (~0ULL >> 20)) mib = value;
  }
  return mib << 20;
}

int admit(const char *dataDir, const std::string &path, const std::string &name, std::string *kept) {
  std::lock_guard<std::mutex> hold(admissionLock);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const int dir = openQuarantine(dataDir, true);
  if (dir < 0) return errno;
  const std::string prefix = stamp(time(nullptr)) + ".";
  const std::string own = keptName(name);
  std::string chosen;
  int err = EEXIST;
  // Tries the next number while the move reports EEXIST; two "a.dcm" files in one second become
  // ".1.a.dcm" and ".2.a.dcm". Any other error ends the loop and is returned.
  for (unsigned n = 1; err == EEXIST && n < 100000; ++n) {
    chosen = prefix + std::to_string(n) + "." + own;
    err = platform::moveFileAt(AT_FDCWD, path.c_str(), dir, chosen.c_str(), false);
  }
  if (err == 0) {
    ownerOnly(dir, chosen);
    *kept = platform::joinPath(platform::joinPath(dataDir, datadir::kQuarantineDir).c_str(), chosen.c_str());
    // The new file is passed as keep so the bounds never remove it.
    sweepOpen(dir, false, chosen, dataDir);
  }
  close(dir);
  return err;
}

int sweep(const char *dataDir, bool startUp, const std::string &keep) {
  std::lock_guard<std::mutex> hold(admissionLock);
  // The directory is not created here; when it is missing, nothing is swept and 0 is returned.
  const int dir = openQuarantine(dataDir, false);
  if (dir < 0) return 0;
  const int removed = sweepOpen(dir, startUp, keep, dataDir);
  close(dir);
  return removed;
}

}  // namespace quarantine
