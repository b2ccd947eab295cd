/*
 * Reads and writes flag and setting files in a data directory, and sweeps away work files whose
 * owning process has ended. The owner is read from the file name. Each sweep collects the matching
 * names first and removes them only after closing the directory, so the listing is never changed
 * while it is read.
 */
#include "core/base/datadir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "core/base/files.h"
#include "platform/paths.h"

namespace datadir {

std::string workingName(const char *form, int index) {
  char buf[256];
  // form must take exactly one int; a result longer than 255 characters is cut short.
  snprintf(buf, sizeof buf, form, index);
  return buf;
}

int flagSet(const char *dataDir, const char *flag) { return fileHasData(dataDir, flag); }

char *readSetting(const char *dataDir, const char *name) { return readSmallTxt(dataDir, name, 1); }

int setHeartbeatFlag(const char *dataDir, const char *flag) { return writeTxt(dataDir, flag, kHeartbeat); }

int clearHeartbeatFlag(const char *dataDir, const char *flag) {
  if (!fileExists(dataDir, flag)) return 1;
  // A flag holding anything but the heartbeat text is left in place and gives 0; an absent flag
  // counts as cleared and gives 1.
  if (strcmp(readSetting(dataDir, flag), kHeartbeat) != 0) return 0;
  return deleteFile(dataDir, flag) == 0;
}

// A process that is gone: its work files are nobody's.
static bool processEnded(long pid) { return !isProcessRunning(pid, ""); }

long scrubRunDirOwner(const char *name) {
  const size_t prefix = strlen(kScrubRunDirPrefix);
  if (strncmp(name, kScrubRunDirPrefix, prefix) != 0) return 0;
  char *end = nullptr;
  const long pid = strtol(name + prefix, &end, 10);
  // The name must be the prefix, a positive decimal pid, a '.' and exactly six more characters.
  // For example, the prefix followed by "4821.a1B2c3" gives 4821.
  return pid > 0 && end && *end == '.' && strlen(end + 1) == 6 ? pid : 0;
}

int removeAbandonedScrubRunDirs(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  std::vector<std::string> abandoned;
  while (struct dirent *e = readdir(d)) {
    const long pid = scrubRunDirOwner(e->d_name);
    if (pid != 0 && processEnded(pid)) abandoned.push_back(e->d_name);
  }
  closedir(d);
  int removed = 0;
  for (const std::string &name : abandoned)
    removed += platform::removeTree(platform::joinPath(dir, name.c_str()).c_str()) == 0;
  return removed;
}

namespace {

// The process id that the digits from text to end spell; 0 when they are
// none (or no process id: a leading zero, too many digits).
long pidOf(const char *text, const char *end) {
  // At most nine digits, so the value fits a long. "4821" gives 4821, while "0482" and an empty
  // span give 0.
  if (end <= text || end - text > 9 || *text == '0') return 0;
  long pid = 0;
  for (const char *p = text; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

}  // namespace

long transcodeWorkOwner(const char *dir, const char *name) {
  const size_t n = strlen(name);
  if (strncmp(name, "TMP.", 4) == 0) {
    const char *digits = name + 4;
    const char *point = strchr(digits, '.');
    // Matches "TMP.4821.jpg" or "TMP.4821.mp4", either optionally followed by '.' and more. Any
    // other "TMP." name falls through to the second form.
    if (point && (strncmp(point + 1, "jpg", 3) == 0 || strncmp(point + 1, "mp4", 3) == 0) &&
        (point[4] == '\0' || point[4] == '.'))
      if (const long pid = pidOf(digits, point)) return pid;
  }
  // "<name>.<pid>.TMP", and <name> beside it.
  if (n < 7 || strcmp(name + n - 4, ".TMP") != 0) return 0;
  // For "scan.dcm.4821.TMP" the pid is 4821, and "scan.dcm" must exist in dir. The shortest name
  // that fits is "a.1.TMP", hence the 7-character minimum.
  const std::string stem(name, n - 4);
  const size_t point = stem.rfind('.');
  if (point == std::string::npos || point == 0) return 0;
  const long pid = pidOf(stem.c_str() + point + 1, stem.c_str() + stem.size());
  if (pid == 0 || !fileExists(dir, stem.substr(0, point).c_str())) return 0;
  return pid;
}

int removeAbandonedTranscodeWork(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  std::vector<std::string> abandoned;
  while (struct dirent *e = readdir(d)) {
    const long pid = transcodeWorkOwner(dir, e->d_name);
    if (pid != 0 && processEnded(pid)) abandoned.push_back(e->d_name);
  }
  closedir(d);
  int removed = 0;
  for (const std::string &name : abandoned) {
    const std::string path = platform::joinPath(dir, name.c_str());
    struct stat st;
    // Only plain files: a directory of that name is somebody else's.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) removed += platform::removeFile(path.c_str()) == 0;
  }
  return removed;
}

}  // namespace datadir
