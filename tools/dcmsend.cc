// dcmsend: the toolkit's dcmsend with the option it lacks,
//
//   --dict-path FILE   the data dictionary (the toolkit's dcmsend takes it
//                      from DCMDICTPATH only),
//
// and an exit status that says whether the node stored the objects. The
// toolkit's dcmsend exits 0 once its requests went out, even when the node
// answered with an error status ("Cannot understand", "Out of resources"),
// and the object would count as delivered. So it writes its transfer
// report, and this program exits 0 only when the report gives every
// instance a response status of success or a warning; otherwise it says
// why on standard error and exits kRefused. A failure of the toolkit's
// dcmsend keeps its own exit status.
//
// Every other argument goes to the toolkit's dcmsend as it came, in its
// place. The toolkit runs as a child in this process's group (so whatever
// ends the group ends it); its report goes to an anonymous memory file, so
// nothing is left on disk when either is killed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/sendreport.h"

namespace {

constexpr char kToolkitProgram[] = "/usr/bin/dcmsend";
// The exit status for objects the node did not store (or a report that
// cannot be read).
constexpr int kRefused = 3;
// A report larger than this is not read: it names far more instances than
// the router ever sends at once.
constexpr size_t kReportMax = 16u << 20;

bool readReport(int fd, std::string *out) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  char piece[8192];
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(piece, static_cast<size_t>(n));
    if (out->size() > kReportMax) return false;
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  std::vector<std::string> args = {kToolkitProgram};
  bool informational = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--dict-path") == 0) {
      if (++i >= argc) {
        fputs("dcmsend: --dict-path needs a file\n", stderr);
        return 1;
      }
      setenv("DCMDICTPATH", argv[i], 1);
      continue;
    }
    for (const char *only : {"-h", "--help", "--version", "--list-decoders"})
      informational = informational || strcmp(argv[i], only) == 0;
    args.push_back(argv[i]);
  }
  // The toolkit leaves Nagle's algorithm on unless TCP_NODELAY says
  // otherwise: every object would then wait for the receiver's delayed
  // acknowledgement.
  setenv("TCP_NODELAY", "1", 0);

  std::vector<char *> call;
  auto exec = [&] {
    call.clear();
    for (std::string &a : args) call.push_back(&a[0]);
    call.push_back(nullptr);
    execv(kToolkitProgram, call.data());
    fprintf(stderr, "dcmsend: cannot run %s: %s\n", kToolkitProgram, strerror(errno));
    _exit(127);
  };
  if (informational) exec();

  // The child reopens the memory file by its descriptor's name.
  const int report = memfd_create("dcmsend-report", 0);
  if (report < 0) {
    fprintf(stderr, "dcmsend: cannot make the report file: %s\n", strerror(errno));
    return kRefused;
  }
  args.push_back("--create-report-file");
  args.push_back("/proc/self/fd/" + std::to_string(report));
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "dcmsend: cannot start %s: %s\n", kToolkitProgram, strerror(errno));
    return kRefused;
  }
  if (child == 0) exec();
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "dcmsend: lost %s: %s\n", kToolkitProgram, strerror(errno));
      return kRefused;
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

  std::string text, problem;
  if (!readReport(report, &text)) {
    fputs("dcmsend: the transfer report cannot be read\n", stderr);
    return kRefused;
  }
  if (!everyStoreAccepted(text.data(), text.size(), &problem)) {
    fprintf(stderr, "dcmsend: not stored: %s\n", problem.c_str());
    return kRefused;
  }
  return 0;
}
