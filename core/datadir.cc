/*
 * Small helpers over the data directory: flags and settings stored as files, heartbeat flags, and
 * the clean-up of scrub run directories. A heartbeat flag is cleared only while it still holds
 * kHeartbeat. A scrub run directory's name carries its owner's process id, and a directory whose
 * owner no longer exists is removed with all it holds.
 */
#include "core/datadir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <vector>

#include "core/files.h"
#include "platform/paths.h"

namespace datadir {

std::string workingName(const char *form, int index) {
  char buf[256];
  // form is a printf format taking one int; a result longer than 255 characters is cut short.
  snprintf(buf, sizeof buf, form, index);
  return buf;
}

int flagSet(const char *dataDir, const char *flag) { return fileHasData(dataDir, flag); }

char *readSetting(const char *dataDir, const char *name) { return readSmallTxt(dataDir, name, 1); }

int setHeartbeatFlag(const char *dataDir, const char *flag) { return writeTxt(dataDir, flag, kHeartbeat); }

int clearHeartbeatFlag(const char *dataDir, const char *flag) {
  if (!fileExists(dataDir, flag)) return 1;
  // A flag that holds anything but kHeartbeat is left in place, and the call reports 0.
  if (strcmp(readSetting(dataDir, flag), kHeartbeat) != 0) return 0;
  return deleteFile(dataDir, flag) == 0;
}

long scrubRunDirOwner(const char *name) {
  const size_t prefix = strlen(kScrubRunDirPrefix);
  if (strncmp(name, kScrubRunDirPrefix, prefix) != 0) return 0;
  char *end = nullptr;
  const long pid = strtol(name + prefix, &end, 10);
  // A name of the prefix, then "1234.", then exactly six characters gives 1234; a missing dot, a
  // suffix of another length, or a pid of zero or less gives 0.
  return pid > 0 && end && *end == '.' && strlen(end + 1) == 6 ? pid : 0;
}

int removeAbandonedScrubRunDirs(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  std::vector<std::string> abandoned;
  while (struct dirent *e = readdir(d)) {
    const long pid = scrubRunDirOwner(e->d_name);
    // Signal 0 only probes whether the process exists. Only ESRCH counts as gone; EPERM means the
    // process is alive under another user, so its directory stays.
    if (pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) abandoned.push_back(e->d_name);
  }
  // Names are collected first, so no directory is removed while readdir is still walking this one.
  closedir(d);
  int removed = 0;
  for (const std::string &name : abandoned)
    removed += platform::removeTree(platform::joinPath(dir, name.c_str()).c_str()) == 0;
  return removed;
}

}  // namespace datadir
