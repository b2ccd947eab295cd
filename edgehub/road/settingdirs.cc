#include "edgehub/road/settingdirs.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/link/verbs.h"
#include "edgehub/road/treefiles.h"
#include "platform/beneath.h"

namespace {

// What was said of each directory reached through a link: standard error
// once, the cloud once (told is set before the send, so that two threads
// refused at once send one LOG, and cleared again when it did not arrive).
// A directory that opens without a link is forgotten, so that a link put
// there again is reported again.
struct Said {
  bool printed = false;
  bool told = false;
};
std::mutex saidLock;
std::map<std::string, Said> said;

void reportLinked(const EdgeConfig &config, const EdgeState &state, const std::string &path) {
  bool print, tell;
  {
    std::lock_guard<std::mutex> hold(saidLock);
    Said &s = said[path];
    print = !s.printed || state.verbose;
    tell = !s.told;
    s.printed = s.told = true;
  }
  const std::string text = linkedDirectoryText(path);
  if (print) fprintf(stderr, "%s\n", text.c_str());
  if (!tell) return;
  int status = 1;
  sendLog(config.dataDir, text.c_str(), state.verbose, state.quiet, &status);
  if (status != 0) {
    std::lock_guard<std::mutex> hold(saidLock);
    auto it = said.find(path);
    if (it != said.end()) it->second.told = false;
  }
}

void forgetLinked(const std::string &path) {
  std::lock_guard<std::mutex> hold(saidLock);
  said.erase(path);
}

}  // namespace

std::string linkedDirectoryText(const std::string &path) {
  return "Skyvar:  The directory " + path +
         " is reached through a link and is not used: the settings must name its real path";
}

SettingDirectory::SettingDirectory(const EdgeConfig &config, const EdgeState &state, const std::string &path)
    : name_(path) {
  if (path.empty()) return;
  fd_ = platform::openDirectoryNoLinks(path.c_str());
  if (fd_ >= 0) {
    forgetLinked(path);
  } else if (errno == ELOOP) {
    refused_ = true;
    reportLinked(config, state, path);
  }
}

SettingDirectory::~SettingDirectory() {
  if (fd_ >= 0) close(fd_);
}

std::string SettingDirectory::pinned() const { return fd_ >= 0 ? pinnedPath(fd_) : ""; }

std::string SettingDirectory::relativeOf(const std::string &path) const {
  if (fd_ < 0) return "";
  std::string relative = platform::relativeBelow(name_, path);
  if (!relative.empty()) return relative;
  char real[PATH_MAX];
  const ssize_t n = readlink(pinned().c_str(), real, sizeof real - 1);
  if (n <= 0) return "";
  real[n] = '\0';
  return platform::relativeBelow(real, path);
}

int SettingDirectory::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int openSettingDirectory(const EdgeConfig &config, const EdgeState &state, const std::string &path) {
  return SettingDirectory(config, state, path).release();
}
