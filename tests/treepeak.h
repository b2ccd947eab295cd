// The peak resident memory of process trees, sampled from /proc every 20 ms:
// treepeak::run runs a program and watches its whole tree (past a watchdog
// the tree is killed and the run counts as killed); TreePeak watches, while
// it lives, the trees of this process's descendants whose command line
// holds a marker (a test's own directory, say), or all of them. Memory is
// what these tests assert; a watchdog only stops a run that would never end.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace treepeak {

struct TreeRun {
  int status = -1;                      // the exit status, 128 + n after signal n
  bool killed = false;                  // the watchdog ended it
  unsigned long long peakBytes = 0;     // the largest resident memory of the tree
};

// Every process's parent and resident bytes, from /proc/<pid>/stat. Read
// with plain calls into a buffer on the stack: the samplers run every 20 ms
// over every process of the machine, several at once, also under the
// sanitizers' allocator.
inline std::map<pid_t, std::pair<pid_t, unsigned long long>> processes() {
  std::map<pid_t, std::pair<pid_t, unsigned long long>> out;
  const long page = sysconf(_SC_PAGESIZE);
  const int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return out;
  DIR *proc = fdopendir(procFd);
  if (!proc) {
    close(procFd);
    return out;
  }
  char path[64], text[1024];
  while (dirent *e = readdir(proc)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    snprintf(path, sizeof path, "%ld/stat", pid);
    // A process that ends meanwhile fails the open or the read.
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = 0;
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    char *close = strrchr(text, ')');
    if (!close || close[1] != ' ') continue;
    // State is field 3 of stat, ppid 4, rss 24: here 0, 1 and 21.
    const char *fields[22] = {};
    size_t count = 0;
    for (char *f = close + 2; *f && count < 22;) {
      fields[count++] = f;
      while (*f && *f != ' ') ++f;
      while (*f == ' ') ++f;
    }
    if (count < 22) continue;
    out[static_cast<pid_t>(pid)] = {static_cast<pid_t>(atol(fields[1])),
                                    static_cast<unsigned long long>(atoll(fields[21])) * page};
  }
  closedir(proc);
  return out;
}

// root and its descendants.
inline std::vector<pid_t> tree(pid_t root, const std::map<pid_t, std::pair<pid_t, unsigned long long>> &all) {
  std::vector<pid_t> members = {root};
  for (size_t i = 0; i < members.size(); ++i)
    for (const auto &p : all)
      if (p.second.first == members[i]) members.push_back(p.first);
  return members;
}

// Runs argv (argv[0] a path) with standard output and error into log, files
// it writes limited to fileBytes when not 0.
inline TreeRun run(const std::vector<std::string> &argv, const std::string &log, unsigned watchdogSeconds,
                   unsigned long long fileBytes = 0) {
  TreeRun r;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    setpgid(0, 0);
    if (fileBytes) {
      const rlimit limit = {fileBytes, fileBytes};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
    }
    const auto all = processes();
    const std::vector<pid_t> members = tree(pid, all);
    unsigned long long sum = 0;
    for (pid_t member : members) {
      const auto it = all.find(member);
      if (it != all.end()) sum += it->second.second;
    }
    if (sum > r.peakBytes) r.peakBytes = sum;
    if (std::chrono::steady_clock::now() > deadline) {
      r.killed = true;
      for (pid_t member : members) kill(member, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The command line of pid, its arguments joined by NULs; "" when it has
// ended.
inline std::string commandLine(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace treepeak

// Watches from its construction to stop(): the resident bytes of every
// descendant of this process whose command line, or an ancestor's below this
// process, holds marker (every descendant when marker is empty), summed at
// each sample; the largest sum.
class TreePeak {
 public:
  explicit TreePeak(std::string marker = "") : marker_(std::move(marker)), sampler_([this] { loop(); }) {}
  ~TreePeak() { stop(); }

  unsigned long long stop() {
    if (sampler_.joinable()) {
      stopped_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  void loop() {
    while (!stopped_) {
      const unsigned long long now = sample();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  unsigned long long sample() const {
    const auto all = treepeak::processes();
    std::multimap<pid_t, pid_t> children;
    for (const auto &p : all) children.emplace(p.second.first, p.first);
    // Depth first from this process: a match counts with all below it.
    unsigned long long sum = 0;
    std::vector<std::pair<pid_t, bool>> todo;  // pid, below a match
    for (auto [c, last] = children.equal_range(getpid()); c != last; ++c) todo.push_back({c->second, false});
    while (!todo.empty()) {
      const auto [pid, below] = todo.back();
      todo.pop_back();
      const bool counted = below || marker_.empty() || treepeak::commandLine(pid).find(marker_) != std::string::npos;
      if (counted) sum += all.at(pid).second;
      for (auto [c, last] = children.equal_range(pid); c != last; ++c) todo.push_back({c->second, counted});
    }
    return sum;
  }

  const std::string marker_;
  std::atomic<bool> stopped_{false};
  std::atomic<unsigned long long> peak_{0};
  std::thread sampler_;
};
