/*
 * Makes a private copy of a file in the export work directory of the data directory and reopens it
 * by path; the destructor unlinks that path, so the copy lasts only as long as the object.
 */
#include "edgehub/road/workcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/datadir.h"
#include "edgehub/road/treefiles.h"
#include "platform/beneath.h"
#include "platform/paths.h"

using platform::joinPath;

WorkCopy::WorkCopy(const char *dataDir, const std::string &name)
    : dir_(joinPath(dataDir, datadir::kExportWorkDir)), name_(name), path_(joinPath(dir_.c_str(), name.c_str())) {}

WorkCopy::~WorkCopy() { unlink(path_.c_str()); }

bool WorkCopy::make(int fd) const {
  mkdir(dir_.c_str(), 0700);
  const int dirFd = platform::openDirectory(dir_.c_str());
  if (dirFd < 0) return false;
  // An old copy is removed first, because copyIntoTree fails on any existing entry.
  unlinkat(dirFd, name_.c_str(), 0);
  const int copy = copyIntoTree(fd, dirFd, name_);
  close(dirFd);
  if (copy < 0) return false;
  close(copy);
  return true;
}

int WorkCopy::open() const { return ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }
