// The peak memory of a process tree: a thread samples, every 20 ms, the
// resident sizes of every process below a root (its descendants, in any
// process group) and keeps the largest sum it saw. Short peaks between two
// samples may be missed: it bounds what a tree held, for tests of memory
// bounds far below the machine's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

class TreePeak {
 public:
  // Samples the descendants of root (not root itself) until stopped.
  explicit TreePeak(pid_t root = getpid()) : root_(root), thread_([this] { loop(); }) {}
  ~TreePeak() { stop(); }

  // Stops sampling; the peak in bytes.
  unsigned long long stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  void loop() {
    while (!done_) {
      const unsigned long long now = sample();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The resident bytes of root's descendants now.
  unsigned long long sample() const {
    std::map<pid_t, std::pair<pid_t, unsigned long long>> procs;  // pid: parent, resident bytes
    DIR *d = opendir("/proc");
    if (!d) return 0;
    const unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    while (struct dirent *e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(atol(e->d_name));
      if (pid <= 0) continue;
      // A process may end between the listing and the read: plain reads,
      // whose failure only skips it.
      const int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[1024];
      const ssize_t n = read(fd, buffer, sizeof buffer - 1);
      close(fd);
      if (n <= 0) continue;
      const std::string stat(buffer, static_cast<size_t>(n));
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, ppid, then 20 more fields to rss (field 24).
      std::istringstream fields(stat.substr(close + 2));
      std::string state, skip;
      long ppid = 0, rss = 0;
      fields >> state >> ppid;
      for (int i = 0; i < 19; ++i) fields >> skip;
      fields >> rss;
      procs[pid] = {static_cast<pid_t>(ppid), static_cast<unsigned long long>(rss > 0 ? rss : 0) * page};
    }
    closedir(d);
    unsigned long long total = 0;
    for (const auto &p : procs) {
      // Below root when an ancestor is root.
      pid_t up = p.second.first;
      for (int depth = 0; depth < 64 && up > 1 && up != root_; ++depth) {
        const auto it = procs.find(up);
        up = it == procs.end() ? 0 : it->second.first;
      }
      if (up == root_ && p.first != root_) total += p.second.second;
    }
    return total;
  }

  const pid_t root_;
  std::atomic<bool> done_{false};
  std::atomic<unsigned long long> peak_{0};
  std::thread thread_;
};
