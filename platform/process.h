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

// Runs "/bin/sh batch" with its standard error into stderrPath (when not
// empty) and returns the exit status; a status that is not 0 also reports a
// shell that could not start (127) or a program killed by signal n (128+n).
int runToolBatch(const std::string &batchPath, const std::string &stderrPath);

// Runs argv[0] (looked up in PATH when it has no '/') with standard output
// and standard error into the given files (inherited when empty; both may
// name the same file) and returns its exit status as runToolBatch does.
// The program is killed when the thread that started it ends (the service
// killed, say), so that it never works on past its starter.
int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath);

// Bounds of a program that works on hostile input. Zero means no bound.
struct RunLimits {
  unsigned seconds = 0;                // wall time, then the program and its children are killed
  unsigned long long fileBytes = 0;    // the largest file it may write (a larger write fails)
  unsigned long long memoryBytes = 0;  // its address space
  // Extra "NAME=value" entries for the program's environment alone (a name
  // given here replaces the inherited one). The caller's own environment is
  // never changed: other threads read it.
  std::vector<std::string> environment;
  bool nullInput = false;              // standard input from /dev/null
};

// Makes the calling process end (SIGKILL) when its parent ends; when the
// parent is no longer parent (it ended already), ends at once. A program
// that a tool batch starts calls it first thing, with getppid() as read at
// its start: the batch's shell itself dies with the service.
void dieWithParent(pid_t parent);

// runProgram within limits. The program runs in a process group of its own,
// which is killed whole when the time is up; the status is then 128 +
// SIGKILL. A program stopped by the file limit ends with 128 + SIGXFSZ or
// with its own error status.
int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath, const RunLimits &limits);

}  // namespace platform
