#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

namespace {

constexpr unsigned long long kMiB = 1ULL << 20;

// Programs linked with a sanitizer reserve terabytes of address space for
// their shadow memory at start: under an address-space limit they cannot
// start at all. A build with a sanitizer (a test build) therefore runs its
// own sanitized programs, and the scripts that name one (tool batches, the
// tests' stand-ins), without that limit; every other program it runs, and
// every program of an ordinary build, has it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EDGE_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EDGE_SANITIZED_BUILD 1
#endif
#endif

#ifdef EDGE_SANITIZED_BUILD
// The first 64 KiB of the file at path ("" when it cannot be read).
std::string headOf(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string head(65536, '\0');
  const ssize_t n = read(fd, &head[0], head.size());
  close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// A program whose dynamic symbols, at the start of its file, name a
// sanitizer's entry.
bool isSanitizedProgram(const std::string &path) {
  const std::string head = headOf(path);
  return head.compare(0, 4, "\x7f" "ELF") == 0 &&
         (head.find("__asan_init") != std::string::npos || head.find("__tsan_init") != std::string::npos);
}

// A script (a tool batch, a stand-in, the installer's steps) that names a
// sanitized program: the words of its text, quotes taken as blanks, that
// are paths of files (absolute, or relative to the working directory), and
// at depth the scripts it names in turn (the installer's "exec /bin/sh
// go.sh", whose steps copy and start its programs).
bool namesSanitizedProgram(const std::string &text, int depth = 2) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && strchr(" \t\n'\";|&<>()=", text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !strchr(" \t\n'\";|&<>()", text[end])) ++end;
    if (end > i) {
      const std::string word = text.substr(i, end - i);
      struct stat st;
      if ((word[0] == '/' || word.find('/') != std::string::npos || word.find('.') != std::string::npos ||
           access(word.c_str(), F_OK) == 0) &&
          stat(word.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (isSanitizedProgram(word)) return true;
        if (depth > 0) {
          const std::string head = headOf(word);
          const bool script = head.compare(0, 2, "#!") == 0 ||
                              (word.size() > 3 && word.compare(word.size() - 3, 3, ".sh") == 0);
          if (script && head.find('\0') == std::string::npos && namesSanitizedProgram(head, depth - 1)) return true;
        }
      }
    }
    i = end + 1;
  }
  return false;
}

// A sanitized program, or a script run directly or by /bin/sh (a file or
// -c text) that may start one.
bool mayStartSanitizedProgram(const std::string &program, const std::vector<std::string> &argv) {
  if (isSanitizedProgram(program)) return true;
  if (program == "/bin/sh" || program == "/usr/bin/sh") {
    if (argv.size() >= 3 && argv[1] == "-c") return namesSanitizedProgram(argv[2]);
    return argv.size() >= 2 && namesSanitizedProgram(headOf(argv[1]));
  }
  const std::string head = headOf(program);
  return head.compare(0, 2, "#!") == 0 && namesSanitizedProgram(head);
}
#endif

unsigned long long orDefault(unsigned long long value, unsigned long long fallback) {
  return value ? value : fallback;
}

std::string mib(unsigned long long bytes) { return std::to_string((bytes + kMiB / 2) / kMiB) + " MiB"; }

// What the runner saw of a program's end.
struct Outcome {
  int waitStatus = 0;
  bool timedOut = false;
  bool started = true;
};

int statusOf(const Outcome &o) {
  if (!o.started) return 127;
  if (o.timedOut) return 128 + SIGKILL;
  if (WIFEXITED(o.waitStatus)) return WEXITSTATUS(o.waitStatus);
  if (WIFSIGNALED(o.waitStatus)) return 128 + WTERMSIG(o.waitStatus);
  return 1;
}

// The one place where an end is put in words. The wall timer and the file
// limit are certain (the runner's kill, SIGXFSZ). A program that reaches
// its address space sees failed allocations and fails in its own way (an
// error status, SIGABRT from an unhandled allocation failure, SIGSEGV from
// an unchecked one): any failure under that limit may be it.
std::string endText(const Outcome &o, unsigned seconds, unsigned long long fileBytes,
                    unsigned long long memoryBytes) {
  if (!o.started) return "could not be started";
  if (o.timedOut) return "wall-time limit (" + std::to_string(seconds) + " s) reached";
  if (WIFSIGNALED(o.waitStatus) && WTERMSIG(o.waitStatus) == SIGXFSZ)
    return "output-size limit (" + mib(fileBytes) + ") reached";
  std::string text;
  if (WIFSIGNALED(o.waitStatus)) {
    const char *name = sigabbrev_np(WTERMSIG(o.waitStatus));
    text = "killed by signal " + std::to_string(WTERMSIG(o.waitStatus)) + (name ? std::string(" (SIG") + name + ")" : "");
  } else {
    text = "exit status " + std::to_string(statusOf(o));
  }
  if (memoryBytes) text += "; it may have reached its address-space limit (" + mib(memoryBytes) + ")";
  return text;
}

}  // namespace

RunLimits imageRunLimits(unsigned long long fileBytes, unsigned long long decodedBytes) {
  // Bounded inputs first: the sums below cannot overflow.
  const unsigned long long file = std::min(fileBytes, kDefaultRunFileBytes);
  const unsigned long long decoded = std::min(decodedBytes, kDefaultRunMemoryBytes);
  RunLimits limits;
  // The decoders measured on a cine keep up to six times its decoded frames
  // in their address space, and its file twice: ten times leaves room.
  limits.memoryBytes = std::min(kDefaultRunMemoryBytes, 256 * kMiB + 10 * decoded + 2 * file);
  // A rewritten file, the frames written out, or a dump at three
  // characters a byte.
  limits.fileBytes = std::min(kDefaultRunFileBytes, 32 * kMiB + 4 * file + 2 * decoded);
  // Half a minute, and a second for every MiB read or decoded: ten times
  // what the slowest tool took on a cine on a busy machine.
  limits.seconds = static_cast<unsigned>(
      std::min<unsigned long long>(kDefaultRunSeconds, 30 + (file + decoded) / kMiB));
  return limits;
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

// Closes every descriptor from first on.
void closeDescriptorsFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  struct rlimit files;
  const long most = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(files.rlim_cur) : 65536;
  for (long fd = first; fd < most; ++fd) close(static_cast<int>(fd));
}

namespace {

// What the forked supervisor needs, all made before the fork: between fork
// and exec a threaded caller may only use calls that are safe there.
struct Launch {
  const char *program;
  char **args;
  char **env;
  int in, out, err;  // -1: inherited
  bool errToOut;
  int report;        // the pipe's end on which the supervisor reports the end
  pid_t starter;
  unsigned seconds;
  unsigned long long fileBytes, memoryBytes;
};

// The supervisor: a process between the starter and the program. It puts
// the program into a process group of its own and kills that group whole
// when the time is up, when the program has ended (whatever it left
// running goes with it), and when the starter's thread ends or the
// supervisor is told to end. It reports the program's end on the pipe.
[[noreturn]] void supervise(const Launch &l) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap the program unseen
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != l.starter) _exit(1);

  // The three streams, then nothing else of the starter's open files: a
  // socket that the starter closes meanwhile must close for its peer.
  int in = l.in >= 0 ? fcntl(l.in, F_DUPFD_CLOEXEC, 10) : -1;
  int out = l.out >= 0 ? fcntl(l.out, F_DUPFD_CLOEXEC, 10) : -1;
  int err = l.err >= 0 ? fcntl(l.err, F_DUPFD_CLOEXEC, 10) : -1;
  const int report = fcntl(l.report, F_DUPFD_CLOEXEC, 10);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  if (l.errToOut) dup2(1, 2);
  dup3(report, 3, O_CLOEXEC);
  closeDescriptorsFrom(4);

  Outcome outcome;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t supervisor = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(127);
    setLimit(RLIMIT_FSIZE, l.fileBytes);
    setLimit(RLIMIT_AS, l.memoryBytes);
    setLimit(RLIMIT_CORE, 1);  // no core file of a killed tool
    // The program starts with the signals as a program expects them, not
    // as the service's threads hold them.
    struct sigaction def;
    memset(&def, 0, sizeof def);
    def.sa_handler = SIG_DFL;
    sigaction(SIGXFSZ, &def, nullptr);
    sigaction(SIGPIPE, &def, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(l.program, l.args, l.env);
    _exit(127);
  }
  if (pid < 0) {
    outcome.started = false;
  } else {
    // Set from both sides: a kill must reach the group even if the program
    // has not run yet.
    setpgid(pid, pid);
    sigset_t wake;
    sigemptyset(&wake);
    for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wake, sig);
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        outcome.waitStatus = status;
        break;
      }
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long long leftMs = 1000LL * l.seconds - ((now.tv_sec - start.tv_sec) * 1000LL +
                                                     (now.tv_nsec - start.tv_nsec) / 1000000LL);
      bool end = leftMs <= 0;
      if (!end) {
        struct timespec wait = {static_cast<time_t>(leftMs / 1000), static_cast<long>(leftMs % 1000) * 1000000L};
        const int sig = sigtimedwait(&wake, nullptr, &wait);
        if (sig < 0 || sig == SIGCHLD) continue;
        end = true;  // told to end: the starter is gone, or the service stops
      } else {
        outcome.timedOut = true;
      }
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.waitStatus = status;
      break;
    }
    // The group outlives its first process while others remain in it, and
    // its number is not given to another process before it is gone.
    kill(-pid, SIGKILL);
  }
  const ssize_t written = write(3, &outcome, sizeof outcome);
  _exit(written == static_cast<ssize_t>(sizeof outcome) ? 0 : 1);
}

}  // namespace

int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath, const RunLimits &limits, std::string *ended) {
  const unsigned seconds = limits.seconds ? limits.seconds : kDefaultRunSeconds;
  const unsigned long long fileBytes = orDefault(limits.fileBytes, kDefaultRunFileBytes);
  unsigned long long memoryBytes = orDefault(limits.memoryBytes, kDefaultRunMemoryBytes);
  Outcome notStarted;
  notStarted.started = false;
  auto fail = [&](int status) {
    if (ended) *ended = endText(notStarted, seconds, fileBytes, 0);
    return status;
  };
  if (argv.empty()) return fail(127);
  const std::string program = programPath(argv[0]);
  if (program.empty() || access(program.c_str(), X_OK) != 0) return fail(127);
#ifdef EDGE_SANITIZED_BUILD
  if (mayStartSanitizedProgram(program, argv)) memoryBytes = 0;
#endif
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int out = -1, err = -1;
  if (!stdoutPath.empty() && (out = open(stdoutPath.c_str(), flags, 0664)) < 0) return fail(127);
  if (!stderrPath.empty() && stderrPath != stdoutPath && (err = open(stderrPath.c_str(), flags, 0664)) < 0) {
    if (out >= 0) close(out);
    return fail(127);
  }
  const bool errToOut = !stderrPath.empty() && stderrPath == stdoutPath;
  int in = -1;
  if (limits.nullInput && (in = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return fail(127);
  }
  // The child's environment: the inherited one, with the extra entries in
  // place of the names they give. Under an address-space limit each of a
  // program's threads would count the 64 MiB that glibc reserves for its
  // own allocation arena: two arenas keep a threaded decoder's address
  // space near what it uses, on any number of cores.
  std::vector<std::string> extra = limits.environment;
  bool arenasGiven = false;
  for (const auto &e : extra) arenasGiven = arenasGiven || e.compare(0, 17, "MALLOC_ARENA_MAX=") == 0;
  if (!arenasGiven && memoryBytes) extra.push_back("MALLOC_ARENA_MAX=2");
  std::vector<char *> env;
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto &x : extra) {
      const size_t eq = x.find('=');
      if (eq != std::string::npos && strncmp(*e, x.c_str(), eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const auto &x : extra) env.push_back(const_cast<char *>(x.c_str()));
  env.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return fail(127);
  }
  const Launch launch = {program.c_str(), args.data(), env.data(), in, out, err, errToOut, pipeFds[1],
                         getpid(), seconds, fileBytes, memoryBytes};
  const pid_t pid = fork();
  if (pid == 0) supervise(launch);
  close(pipeFds[1]);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  Outcome outcome;
  if (pid < 0) {
    close(pipeFds[0]);
    return fail(127);
  }
  ssize_t got;
  while ((got = read(pipeFds[0], &outcome, sizeof outcome)) < 0 && errno == EINTR) {
  }
  close(pipeFds[0]);
  int supervisorStatus = 0;
  while (waitpid(pid, &supervisorStatus, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof outcome)) {
    // The supervisor itself was killed (and the program with it).
    outcome = Outcome();
    outcome.waitStatus = supervisorStatus;
    if (WIFEXITED(supervisorStatus)) outcome.started = false;
  }
  const int status = statusOf(outcome);
  if (ended) *ended = status == 0 ? "" : endText(outcome, seconds, fileBytes, memoryBytes);
  return status;
}

int runToolBatch(const std::string &batchPath, const std::string &stderrPath) {
  return runProgram({"/bin/sh", batchPath}, "", stderrPath);
}

}  // namespace platform
