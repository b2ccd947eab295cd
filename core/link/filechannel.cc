/*
 * Turns a path or an open descriptor into a SendFile upload connection and runs it through
 * uploadAndCount, which fills the receiver hosts, performs the TLS transfer and keeps a running
 * failure count in FileFailedCount.txt. The path entry points also accept a path that exists only
 * after trimming and taking its last blank-separated word, then split it into directory and name.
 * The descriptor entry points never look the file up by name, and a descriptor the connection
 * cannot use returns 1 before anything is counted.
 */
#include "core/link/filechannel.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "core/link/command.h"

// The upload of a prepared connection, counted in FileFailedCount.txt.
static int uploadAndCount(SendFile *connection, const char *dataDir, int quiet) {
  // quiet is only ever switched on here, never cleared.
  if (quiet) connection->quiet = 1;
  fillReceiverHosts(connection, dataDir, 0, 0);
  const int result = sendFileTls(connection);
  if (result == 1) {
    // A count that is missing or not a number reads as 0, and a negative one is reset to 0 below.
    // The increment stops at LONG_MAX, so the count never wraps around.
    long failures = strtol(readSmallTxt(dataDir, datadir::kFileFailedCount, 1), nullptr, 10);
    if (failures < 0) failures = 0;
    if (failures < LONG_MAX) ++failures;
    char count[24];
    snprintf(count, sizeof count, "%ld", failures);
    writeTxt(dataDir, datadir::kFileFailedCount, count);
  } else {
    // Both 0 outcomes, a confirmed upload and a refusal with "NO", reset the count.
    writeTxt(dataDir, datadir::kFileFailedCount, "0");
  }
  return result;
}

int sendWFile(const char *path, const char *uploadName, const char *altUploadName, const char *kind,
              const char *secondKind, const char *dataDir, int quiet, int unprocessed) {
  if (!path) path = "";
  if (!dataDir) dataDir = "";
  Memory pool(16);
  char *file = pool.strdup(path);
  if (!fileExists(file, "")) {
    // For example, "copy /tmp/a.dcm" is not found as given, so "/tmp/a.dcm" is tried instead.
    char *trimmed = trim(pool.strdup(path));
    char *blank = strrchr(trimmed, ' ');
    file = blank ? blank + 1 : trimmed;
    if (!fileExists(file, "")) {
      fprintf(stderr, "Input file %s cannot be found\n", file);
      return 1;
    }
  }

  char *directory = pool.strdup(file);
  // "/tmp/x/a.dcm" splits into directory "/tmp/x" and name "a.dcm". A '\\' is used only when the
  // path has no '/'.
  char *separator = strrchr(directory, '/');
  if (!separator) separator = strrchr(directory, '\\');
  const char *name = "";
  if (separator) {
    *separator = '\0';
    name = separator + 1;
  }
  // Without a separator the whole path is the file's own name.
  if (!uploadName) uploadName = separator ? name : file;

  // A file that vanishes between the check above and the open in the constructor still reaches
  // uploadAndCount. There sendFileTls fails it for its missing uploadFile, and the failure is
  // counted.
  SendFile connection(directory, name, uploadName, altUploadName, dataDir, kind, secondKind, kDeviceFromFile,
                      unprocessed);
  return uploadAndCount(&connection, dataDir, quiet);
}

int sendLocalFile(const char *path, const char *kind, const char *secondKind, const char *dataDir, int quiet) {
  return sendWFile(path, nullptr, nullptr, kind, secondKind, dataDir, quiet, 0);
}

int sendLocalFileFd(int fd, const char *shownPath, const char *uploadName, const char *kind, const char *secondKind,
                    const char *dataDir, int quiet) {
  return sendWFileFd(fd, shownPath, uploadName, nullptr, kind, secondKind, dataDir, quiet, 0);
}

int sendWFileFd(int fd, const char *shownPath, const char *uploadName, const char *altUploadName, const char *kind,
                const char *secondKind, const char *dataDir, int quiet, int unprocessed) {
  if (!dataDir) dataDir = "";
  if (!shownPath) shownPath = "";
  if (!uploadName) {
    const char *separator = strrchr(shownPath, '/');
    uploadName = separator ? separator + 1 : shownPath;
  }
  SendFile connection(fd, shownPath, uploadName, altUploadName, dataDir, kind, secondKind, kDeviceFromFile,
                      unprocessed);
  // Unlike sendWFile, this failure leaves FileFailedCount.txt untouched.
  if (!connection.uploadFile) return 1;
  return uploadAndCount(&connection, dataDir, quiet);
}
