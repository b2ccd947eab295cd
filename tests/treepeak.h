// Runs a program and watches its whole process tree: the program and every
// descendant, whatever process group each is in, their resident memory
// summed every 20 ms, the largest sum kept; past a watchdog the tree is
// killed and the run counts as killed. Memory is what these tests assert;
// the watchdog only stops a run that would never end.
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
#include <fstream>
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

// Every process's parent and resident bytes, from /proc/<pid>/stat.
inline std::map<pid_t, std::pair<pid_t, unsigned long long>> processes() {
  std::map<pid_t, std::pair<pid_t, unsigned long long>> out;
  const long page = sysconf(_SC_PAGESIZE);
  DIR *proc = opendir("/proc");
  if (!proc) return out;
  while (dirent *e = readdir(proc)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    // A process that ends meanwhile fails the read with an exception.
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
      continue;
    }
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    // State is field 3 of stat, ppid 4, rss 24: here 0, 1 and 21.
    if (f.size() < 22) continue;
    out[static_cast<pid_t>(pid)] = {static_cast<pid_t>(atol(f[1].c_str())),
                                    static_cast<unsigned long long>(atoll(f[21].c_str())) * page};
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

}  // namespace treepeak
