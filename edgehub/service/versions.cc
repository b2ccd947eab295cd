/*
 * Checks version texts offered by the cloud and compares them with stored ones byte by byte.
 */
#include "edgehub/service/versions.h"

#include <cstring>

const char *offeredVersion(const char *text) {
  if (!text || !*text) return kNoVersion;
  size_t n = 0;
  // A 33rd character, or any character but a digit or colon, gives "0".
  for (; text[n]; ++n)
    if (n == kVersionMax || !((text[n] >= '0' && text[n] <= '9') || text[n] == ':')) return kNoVersion;
  return text;
}

int isNewerVersion(const char *offered, const char *stored) {
  const char *version = offeredVersion(offered);
  if (strcmp(version, kNoVersion) == 0) return 0;
  return strcmp(version, stored ? stored : kNoVersion) > 0 ? 1 : 0;
}
