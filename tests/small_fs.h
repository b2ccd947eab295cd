// A small file system of a test's own: a tmpfs mounted in a mount namespace
// of the test process's own (made private, so that no mount reaches the
// machine), which the programs the test starts share. Filling it never
// touches the machine's disk. Needs root: a test that cannot have one skips.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

// "" once this process has a mount namespace of its own; otherwise why it
// has none. Asked before the test starts any thread (a process of several
// threads cannot leave its namespace).
inline std::string ownMountNamespace() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("needs root for a file system of its own");
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot keep its mounts to itself: ") + strerror(errno);
    return std::string();
  }();
  return why;
}

class SmallFs {
 public:
  SmallFs() = default;
  SmallFs(const SmallFs &) = delete;
  SmallFs &operator=(const SmallFs &) = delete;
  ~SmallFs() {
    if (dir_.empty()) return;
    writable(true);
    umount2(dir_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs of mib MiB (and the further options) over dir, made
  // when missing; "" or why not.
  std::string mount(const std::string &dir, unsigned mib, const std::string &more = "") {
    const std::string why = ownMountNamespace();
    if (!why.empty()) return why;
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(mib) + "m,mode=0755" + (more.empty() ? "" : "," + more);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return "cannot mount a tmpfs: " + std::string(strerror(errno));
    dir_ = dir;
    return "";
  }

  const std::string &dir() const { return dir_; }
  std::string filler() const { return dir_ + "/filler"; }

  // Fills the file system until not one more byte can be written there;
  // then leaves the given number of bytes free again (rounded to pages).
  void fill(unsigned long long leave = 0) {
    const int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(1 << 16, 'f');
    for (size_t piece = block.size(); piece > 0; piece /= 2)
      while (write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
      }
    struct stat st;
    const off_t cut = static_cast<off_t>(leave);
    if (leave > 0 && fstat(fd, &st) == 0 && ftruncate(fd, st.st_size > cut ? st.st_size - cut : 0) != 0)
      ADD_FAILURE() << "cannot give room back: " << strerror(errno);
    close(fd);
  }
  // Gives back what fill() took.
  void empty() { unlink(filler().c_str()); }

  // Makes the file system read-only, or writable again; whether it took.
  // (A file held open for writing keeps it from going read-only for the
  // moment: tried again, bounded.)
  bool writable(bool yes) {
    for (int i = 0; i < 100; ++i) {
      if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (yes ? 0 : MS_RDONLY), nullptr) == 0) return true;
      usleep(100000);
    }
    return false;
  }

 private:
  std::string dir_;
};
