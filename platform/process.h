// Outside programs: tool batches run by /bin/sh, and programs run from an
// argument vector. No value is ever part of a shell's syntax: every
// argument of a batch line is quoted.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// One argument in single quotes, safe whatever it holds.
std::string shellQuote(const std::string &arg);
// The arguments quoted and joined by blanks.
std::string shellCommand(const std::vector<std::string> &argv);

// The four lines of a tool batch: "#!/bin/sh", the data dictionary in
// DCMDICTPATH, the command line, and "exit $?" so that the batch ends with
// the program's exit status.
std::string toolBatchText(const std::string &dictionaryPath, const std::string &commandLine);

// Bounds of an outside program. Every run has all three: a bound left 0
// takes the default below, so no call can run a program without bounds. A
// caller sets a tighter bound, or a wider one with its reason beside it.
struct RunLimits {
  unsigned seconds = 0;                // wall time, then the program and its process group are killed
  unsigned long long fileBytes = 0;    // the largest file it may write (a larger write fails)
  unsigned long long memoryBytes = 0;  // its address space
  // Extra "NAME=value" entries for the program's environment alone (a name
  // given here replaces the inherited one). The caller's own environment is
  // never changed: other threads read it.
  std::vector<std::string> environment;
  bool nullInput = false;              // standard input from /dev/null
};

// The defaults: room for any DICOM file (its lengths are 32-bit) and for
// what the toolkits' programs take on the largest real images, many times
// over; the programs that decode images take tighter bounds from
// imageRunLimits.
constexpr unsigned kDefaultRunSeconds = 3600;
constexpr unsigned long long kDefaultRunFileBytes = 4ULL << 30;
constexpr unsigned long long kDefaultRunMemoryBytes = 4ULL << 30;

// Bounds for a program that reads, decodes or rewrites an image of
// fileBytes whose frames take decodedBytes when decoded (0 when unknown):
// memory, output and time in proportion to them above a floor that any
// small image leaves nearly unused, never above the defaults. A real cine
// fits many times over; a small file that declares a huge image does not.
RunLimits imageRunLimits(unsigned long long fileBytes, unsigned long long decodedBytes);

// Runs "/bin/sh batch" within the default bounds, with its standard error
// into stderrPath (when not empty), and returns the exit status; a status
// that is not 0 also reports a shell that could not start (127) or a
// program killed by signal n (128+n).
int runToolBatch(const std::string &batchPath, const std::string &stderrPath);

// Runs argv[0] (looked up in PATH when it has no '/') within the default
// bounds, with standard output and standard error into the given files
// (inherited when empty; both may name the same file), and returns its exit
// status as runToolBatch does.
int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath);

// runProgram within limits. The program runs in a process group of its
// own, which is killed whole when the time is up (the status is then 128 +
// SIGKILL), when the program ends (nothing it started lives on) and when
// the thread that started it ends (the service killed, say), so that it
// never works on past its starter. It inherits no open file but its three
// streams. A program stopped by the file limit ends with 128 + SIGXFSZ or
// with its own error status; one that reaches its address space fails as
// it does on any failed allocation. When ended is not null and the program
// did not succeed, *ended says how it ended, naming the limit it reached
// ("wall-time limit (30 s) reached"), or the one that it may have reached.
int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath, const RunLimits &limits, std::string *ended = nullptr);

// Closes every descriptor from first on; safe between fork and exec.
void closeDescriptorsFrom(int first);

// Makes the calling process end (SIGKILL) when its parent ends; when the
// parent is no longer parent (it ended already), ends at once. A program
// that a tool batch starts calls it first thing, with getppid() as read at
// its start: the batch's shell itself dies with the service.
void dieWithParent(pid_t parent);

}  // namespace platform
