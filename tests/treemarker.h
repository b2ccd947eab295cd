// The peak resident memory of a program and every process beneath it,
// sampled from /proc while it runs (a test starts the program after this
// begins to watch). A program is known by a text in its command line (a
// test's own directory, say), among the children of the test process.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

class TreePeak {
 public:
  explicit TreePeak(std::string marker) : marker_(std::move(marker)), sampler_([this] { run(); }) {}
  ~TreePeak() { stop(); }

  // Stops watching; the largest sum of resident bytes seen.
  unsigned long long stop() {
    if (sampler_.joinable()) {
      stopped_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  struct Process {
    long parent = 0;
    unsigned long long residentBytes = 0;
  };

  static bool readStat(long pid, Process &p) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The name in parentheses may hold anything; the fields follow the
    // last ')': state, ppid, ... rss is the 22nd of them.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    const char *at = line.c_str() + close + 1;
    std::vector<std::string> fields;
    char *end = nullptr;
    for (int i = 0; i < 22; i++) {
      while (*at == ' ') at++;
      const char *start = at;
      while (*at && *at != ' ') at++;
      fields.emplace_back(start, at);
    }
    if (fields.size() < 22 || fields[21].empty()) return false;
    p.parent = strtol(fields[1].c_str(), &end, 10);
    p.residentBytes = strtoull(fields[21].c_str(), &end, 10) * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    return true;
  }

  bool isWatched(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    // A process that ends meanwhile fails the read with an exception.
    std::string line;
    try {
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
      return false;
    }
    return line.find(marker_) != std::string::npos;
  }

  void sample() {
    std::map<long, Process> all;
    DIR *proc = opendir("/proc");
    if (!proc) return;
    while (struct dirent *e = readdir(proc)) {
      char *end = nullptr;
      const long pid = strtol(e->d_name, &end, 10);
      Process p;
      if (pid > 0 && *end == '\0' && readStat(pid, p)) all[pid] = p;
    }
    closedir(proc);
    std::multimap<long, long> children;
    for (const auto &[pid, p] : all) children.emplace(p.parent, pid);
    unsigned long long sum = 0;
    const long self = getpid();
    for (auto [it, last] = children.equal_range(self); it != last; ++it) {
      if (!isWatched(it->second)) continue;
      std::vector<long> todo{it->second};
      while (!todo.empty()) {
        const long pid = todo.back();
        todo.pop_back();
        sum += all[pid].residentBytes;
        for (auto [c, cl] = children.equal_range(pid); c != cl; ++c) todo.push_back(c->second);
      }
    }
    if (sum > peak_) peak_ = sum;
  }

  void run() {
    while (!stopped_) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string marker_;
  std::atomic<bool> stopped_{false};
  std::atomic<unsigned long long> peak_{0};
  std::thread sampler_;
};
