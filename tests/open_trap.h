// A program run with a trap on its opens, for races that must be won every
// time: a check of a name and the open of the same name are microseconds
// apart in the program, and the test has to exchange the name in between.
//
// The program starts under a seccomp filter that hands each open, openat
// and openat2 of it and of the programs it runs to a thread of the test
// (SECCOMP_RET_USER_NOTIF). That thread lets each one go on unchanged at
// once, except the first open of a trapped name: the program then waits
// inside that open while the trap's step runs, and only then goes on. What
// the open finds is what the step left.
//
// Needs root (the filter is set without no_new_privs) and x86-64.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

extern char **environ;

class TrappedRun {
 public:
  // Whether this machine can run a program so.
  static bool available() {
#if defined(__x86_64__)
    return geteuid() == 0;
#else
    return false;
#endif
  }

  // Prepares the program (args[0] an absolute path), standard output to
  // /dev/null and standard error into errPath; it waits before its exec
  // until start(), so that its process id is known first.
  TrappedRun(std::vector<std::string> args, const std::string &errPath) : args_(std::move(args)) {
    std::vector<char *> argv;
    for (std::string &a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) childMain(pair[1], out, err, argv.data());  // never returns
    close(pair[1]);
    close(out);
    close(err);
    control_ = pair[0];
    if (pid_ > 0) listener_ = receiveListener(control_);
  }

  ~TrappedRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (listener_ >= 0) close(listener_);
    if (control_ >= 0) close(control_);
  }

  pid_t pid() const { return listener_ >= 0 ? pid_ : -1; }

  // Before start(): at the first open of a path whose last part is name,
  // step runs while the opener waits. With othersOnly, only opens of the
  // programs that this program runs count (not of the program itself).
  void trap(const std::string &name, bool othersOnly, std::function<void()> step) {
    auto t = std::make_unique<Trap>();
    t->name = name;
    t->othersOnly = othersOnly;
    t->step = std::move(step);
    traps_.push_back(std::move(t));
  }

  // Whether the trap of name has sprung.
  bool sprung(const std::string &name) const {
    for (const auto &t : traps_)
      if (t->name == name && t->sprung) return true;
    return false;
  }

  // Lets the program run.
  void start() {
    if (pid() <= 0) return;
    watcher_ = std::thread([this] { watch(); });
    const char go = 'g';
    if (write(control_, &go, 1) != 1) kill(pid_, SIGKILL);
  }

 private:
  struct Trap {
    std::string name;
    bool othersOnly;
    std::function<void()> step;
    std::atomic<bool> sprung{false};
  };

  // In the child: only system calls from here on (the test's process has
  // threads). Installs the filter, hands its listener to the parent, waits
  // for the go, and runs the program.
  [[noreturn]] static void childMain(int control, int out, int err, char **argv) {
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
#if defined(__x86_64__)
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof *filter), filter};
    const int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) _exit(126);
    char one = 'l';
    struct iovec io = {&one, 1};
    alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    memset(space, 0, sizeof space);
    struct msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    struct cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &listener, sizeof listener);
    if (sendmsg(control, &message, 0) != 1) _exit(126);
    close(listener);
    char go;
    if (read(control, &go, 1) != 1) _exit(126);
    execve(argv[0], argv, environ);
#endif
    _exit(127);
  }

  static int receiveListener(int control) {
    char one;
    struct iovec io = {&one, 1};
    alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    struct msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    if (recvmsg(control, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&message);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  // The path an open of task names (read from its memory; "" when it cannot).
  static std::string pathOf(pid_t task, unsigned long long address) {
    const int mem = open(("/proc/" + std::to_string(task) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return "";
    std::string path;
    char piece[256];
    // Pieces that never cross a page, so that the end of a mapping ends a
    // piece and not the read.
    while (path.size() < 4096) {
      const size_t room = 4096 - (address % 4096);
      const ssize_t n = pread(mem, piece, std::min(sizeof piece, room), static_cast<off_t>(address));
      if (n <= 0) break;
      const char *end = static_cast<const char *>(memchr(piece, '\0', static_cast<size_t>(n)));
      path.append(piece, end ? static_cast<size_t>(end - piece) : static_cast<size_t>(n));
      if (end) break;
      address += static_cast<unsigned long long>(n);
    }
    close(mem);
    return path;
  }

  // The process a task belongs to.
  static pid_t processOf(pid_t task) {
    const std::string status = getFile("/proc/" + std::to_string(task) + "/status");
    const size_t at = status.find("\nTgid:");
    return at == std::string::npos ? -1 : static_cast<pid_t>(atol(status.c_str() + at + 6));
  }

  void watch() {
    while (!stop_) {
      struct pollfd p = {listener_, POLLIN, 0};
      const int ready = poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;  // no program left under the filter
      struct seccomp_notif request;
      memset(&request, 0, sizeof request);
      if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      const unsigned long long address = request.data.nr == __NR_open ? request.data.args[0] : request.data.args[1];
      const std::string path = pathOf(static_cast<pid_t>(request.pid), address);
      const std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      for (auto &t : traps_) {
        if (t->sprung || t->name != last) continue;
        if (t->othersOnly && processOf(static_cast<pid_t>(request.pid)) == pid_) continue;
        t->sprung = true;
        t->step();
      }
      struct seccomp_notif_resp response;
      memset(&response, 0, sizeof response);
      response.id = request.id;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);  // fails only when the opener is gone
    }
  }

  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Trap>> traps_;
  pid_t pid_ = -1;
  int control_ = -1, listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};
