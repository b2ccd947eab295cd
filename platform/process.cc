#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {

std::string shellQuote(const std::string &arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string shellCommand(const std::vector<std::string> &argv) {
  std::string out;
  for (const auto &a : argv) {
    if (!out.empty()) out += ' ';
    out += shellQuote(a);
  }
  return out;
}

std::string toolBatchText(const std::string &dictionaryPath, const std::string &commandLine) {
  return "#!/bin/sh\n"
         "DCMDICTPATH=" + shellQuote(dictionaryPath) + "; export DCMDICTPATH\n" +
         commandLine + "\n"
         "exit $?\n";
}

static int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath) {
  return runProgram(argv, stdoutPath, stderrPath, RunLimits());
}

void dieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the request was made.
  if (parent > 0 && getppid() != parent) _exit(1);
}

// The program's path as execvp would find it; empty when there is none.
static std::string programPath(const std::string &name) {
  if (name.find('/') != std::string::npos) return name;
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

static void setLimit(int resource, unsigned long long bytes) {
  if (bytes == 0) return;
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(bytes);
  setrlimit(resource, &limit);
}

int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath, const RunLimits &limits) {
  if (argv.empty()) return 127;
  // Everything the child needs is made before the fork: between fork and
  // exec a threaded caller may only use calls that are safe there.
  const std::string program = programPath(argv[0]);
  if (program.empty()) return 127;
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int out = -1, err = -1;
  if (!stdoutPath.empty() && (out = open(stdoutPath.c_str(), flags, 0664)) < 0) return 127;
  if (!stderrPath.empty() && stderrPath != stdoutPath && (err = open(stderrPath.c_str(), flags, 0664)) < 0) {
    if (out >= 0) close(out);
    return 127;
  }
  const bool errToOut = !stderrPath.empty() && stderrPath == stdoutPath;
  int in = -1;
  if (limits.nullInput && (in = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return 127;
  }
  // The child's environment: the inherited one, with the extra entries in
  // place of the names they give.
  std::vector<char *> env;
  if (!limits.environment.empty()) {
    for (char **e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto &extra : limits.environment) {
        const size_t eq = extra.find('=');
        if (eq != std::string::npos && strncmp(*e, extra.c_str(), eq + 1) == 0) replaced = true;
      }
      if (!replaced) env.push_back(*e);
    }
    for (const auto &extra : limits.environment) env.push_back(const_cast<char *>(extra.c_str()));
    env.push_back(nullptr);
  }
  char **childEnv = env.empty() ? environ : env.data();

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A program never outlives the thread that started it and waits for it:
    // killed with its starter, it cannot go on writing files that a new
    // start of the service takes for its own.
    dieWithParent(parent);
    if (limits.seconds) setpgid(0, 0);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    if (errToOut) dup2(1, 2);
    setLimit(RLIMIT_FSIZE, limits.fileBytes);
    setLimit(RLIMIT_AS, limits.memoryBytes);
    setLimit(RLIMIT_CORE, 1);  // no core file of a killed tool
    // The program starts with the signals as a program expects them, not
    // as the service's threads hold them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), args.data(), childEnv);
    _exit(127);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  if (pid < 0) return 127;
  // Set from both sides: the kill below must reach the group even if the
  // child has not run yet.
  if (limits.seconds) setpgid(pid, pid);

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Between the checks of the time limit the wait ends the moment the
  // child does (its pidfd turns readable): a sleep of up to 100 ms after a
  // short program's end would cost more than the program itself.
  int childFd = -1;
#ifdef SYS_pidfd_open
  if (limits.seconds) childFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  int status = 0;
  bool killed = false;
  for (long pause = 1; ; pause = pause < 100 ? pause * 2 : 100) {
    const pid_t done = waitpid(pid, &status, limits.seconds ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      if (childFd >= 0) close(childFd);
      return 1;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long elapsedMs =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (!killed && elapsedMs >= 1000LL * limits.seconds) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
    }
    if (childFd >= 0) {
      struct pollfd ended = {childFd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(pause));
    } else {
      struct timespec wait = {0, pause * 1000000L};
      nanosleep(&wait, nullptr);
    }
  }
  if (childFd >= 0) close(childFd);
  return killed ? 128 + SIGKILL : statusOf(status);
}

int runToolBatch(const std::string &batchPath, const std::string &stderrPath) {
  return runProgram({"/bin/sh", batchPath}, "", stderrPath);
}

}  // namespace platform
