// What the benchmarks that time whole programs share: a run with its peak
// memory, the median of the runs, file sizes, shell commands of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace benchutil {

// Runs argv (output to /dev/null) and returns its exit status; ownPeakKb is
// the program's own high-water mark (VmHWM, polled while it runs),
// treePeakKb the largest of it and what it waited for.
inline int run(const std::vector<std::string> &argv, long &ownPeakKb, long &treePeakKb) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(NULL);
    execvp(args[0], args.data());
    _exit(127);
  }
  ownPeakKb = 0;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  int wstatus = 0;
  struct rusage usage;
  for (;;) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 6, "VmHWM:") == 0) ownPeakKb = std::max(ownPeakKb, strtol(line.c_str() + 6, NULL, 10));
    const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    usleep(2000);
  }
  treePeakKb = usage.ru_maxrss;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median and the range of a series, as "median (min-max)".
inline std::string medianRange(const std::vector<double> &v, const char *format = "%.3f") {
  if (v.empty()) return "-";
  const auto mm = std::minmax_element(v.begin(), v.end());
  char a[32], b[32], c[32], text[112];
  snprintf(a, sizeof a, format, median(v));
  snprintf(b, sizeof b, format, *mm.first);
  snprintf(c, sizeof c, format, *mm.second);
  snprintf(text, sizeof text, "%s (%s-%s)", a, b, c);
  return text;
}

inline long long fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline bool sh(const std::string &command) { return system(command.c_str()) == 0; }

// A loopback port that was free a moment ago (for a server a benchmark
// starts), and whether a server takes connections there.
inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool acceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace benchutil
