#include "core/datadir.h"

#include <cstdio>
#include <cstring>

#include "core/files.h"

namespace datadir {

std::string workingName(const char *form, int index) {
  char buf[256];
  snprintf(buf, sizeof buf, form, index);
  return buf;
}

int flagSet(const char *dataDir, const char *flag) { return fileHasData(dataDir, flag); }

char *readSetting(const char *dataDir, const char *name) { return readSmallTxt(dataDir, name, 1); }

int setHeartbeatFlag(const char *dataDir, const char *flag) { return writeTxt(dataDir, flag, kHeartbeat); }

int clearHeartbeatFlag(const char *dataDir, const char *flag) {
  if (!fileExists(dataDir, flag)) return 1;
  if (strcmp(readSetting(dataDir, flag), kHeartbeat) != 0) return 0;
  return deleteFile(dataDir, flag) == 0;
}

}  // namespace datadir
