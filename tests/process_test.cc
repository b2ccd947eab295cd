/*
 * Tests for the platform process layer: shell quoting and tool batch scripts that export
 * DCMDICTPATH, and runProgram, which runs an argument vector with redirected streams and returns
 * the exit status, or 127 when the program cannot start, or 128 plus the signal number when a
 * signal ends it. Several tests fork a starter process or have the program write a pid file. They
 * then poll /proc through isRunning to check that limits, the end of a run, or the death of the
 * starter leave no descendant running. limitOf reads /proc/self/limits as the program printed it,
 * to check the default and caller-supplied resource bounds.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include "testutil.h"

using namespace platform;

// Each entry stresses quoting: blanks, quotes, backslashes, newlines, globs, an empty string, an
// option-like word, and command substitutions or separators that would create a file named PWNED
// if a shell interpreted them.
static const char *const kNasty[] = {
    "plain", "with blank", "it's", "\"double\"", "$(touch PWNED)", "`touch PWNED`", "a;touch PWNED",
    "back\\slash", "new\nline", "*", "", "-n",
};

TEST(ToolBatch, EveryArgumentArrivesWhole) {
  TempDir dir;
  // printf repeats its format once per remaining argument, so each argument comes out as one
  // bracketed line, and a split or merged argument shows up as extra or missing brackets.
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  std::string want;
  for (const char *a : kNasty) {
    argv.push_back(a);
    want += std::string("[") + a + "]\n";
  }
  // The output path has a blank and the dictionary path has an apostrophe, so both shellQuote and
  // the quoting inside toolBatchText are exercised.
  std::string cmd = shellCommand(argv) + " > " + shellQuote(dir / "out file");
  putFile(dir / "b.cmd", toolBatchText(dir / "dict it's.dic", cmd));
  EXPECT_EQ(runToolBatch(dir / "b.cmd", dir / "b.OUT"), 0);
  EXPECT_EQ(getFile(dir / "out file"), want);
  // PWNED is checked in the temporary directory and in the current directory, because a stray
  // substitution could run in either.
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
}

TEST(ToolBatch, TextForm) {
  // The script starts with a shebang, exports the single-quoted dictionary path, runs the command
  // verbatim, and exits with its status.
  EXPECT_EQ(toolBatchText("/d/dicom.dic", "'x' > 'y'"),
            "#!/bin/sh\nDCMDICTPATH='/d/dicom.dic'; export DCMDICTPATH\n'x' > 'y'\nexit $?\n");
  // An apostrophe is quoted by closing the single quote, adding an escaped apostrophe, and
  // reopening.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(ToolBatch, ExitStatusAndStandardError) {
  TempDir dir;
  // The batch's standard error lands in the .OUT file, and the status of the last command, 3, is
  // what runToolBatch returns.
  putFile(dir / "b.cmd", toolBatchText(dir / "d.dic", "echo oops >&2; sh -c 'exit 3'"));
  EXPECT_EQ(runToolBatch(dir / "b.cmd", dir / "b.OUT"), 3);
  EXPECT_EQ(getFile(dir / "b.OUT"), "oops\n");
  putFile(dir / "env.cmd", toolBatchText(dir / "my dict.dic", "printf %s \"$DCMDICTPATH\" >&2"));
  EXPECT_EQ(runToolBatch(dir / "env.cmd", dir / "env.OUT"), 0);
  // The blank in the dictionary path survives into the script's environment unchanged.
  EXPECT_EQ(getFile(dir / "env.OUT"), dir / "my dict.dic");
  // A batch file that does not exist still gives a nonzero status rather than success.
  EXPECT_NE(runToolBatch(dir / "missing.cmd", dir / "m.OUT"), 0);
}

TEST(Programs, RunFromAnArgumentVector) {
  TempDir dir;
  // Separate paths capture stdout and stderr separately, and the shell's exit status 4 passes
  // through.
  EXPECT_EQ(runProgram({"sh", "-c", "echo out; echo err >&2; exit 4"}, dir / "o", dir / "e"), 4);
  EXPECT_EQ(getFile(dir / "o"), "out\n");
  EXPECT_EQ(getFile(dir / "e"), "err\n");
  // With the same path for both streams, the two outputs share one file, in the order written.
  EXPECT_EQ(runProgram({"sh", "-c", "echo out; echo err >&2"}, dir / "both", dir / "both"), 0);
  EXPECT_EQ(getFile(dir / "both"), "out\nerr\n");
  EXPECT_EQ(runProgram({"/no/such/program"}, "", ""), 127);
  // The shell kills itself with SIGKILL, so the result follows the 128 + signal convention, here
  // 137.
  EXPECT_EQ(runProgram({"sh", "-c", "kill -9 $$"}, "", ""), 128 + 9);
}

// Neither gone nor a zombie that nobody has reaped yet.
static bool isRunning(long pid) {
  // The stat line reads "pid (name) state ...". The name may itself contain ')', so the last ')'
  // is located and the state letter sits two characters after it. An empty read finds no ')' and
  // counts as not running.
  const std::string stat = getFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Programs, LimitsStopARunawayProgramAndItsChildren) {
  TempDir dir;
  RunLimits none;
  // A default-constructed RunLimits behaves like the plain overload for status and combined
  // output.
  EXPECT_EQ(runProgram({"sh", "-c", "echo out; echo err >&2; exit 4"}, dir / "o", dir / "o", none), 4);
  EXPECT_EQ(getFile(dir / "o"), "out\nerr\n");
  EXPECT_EQ(runProgram({"no-such-program-anywhere"}, "", "", none), 127);

  // Out of time: the program and the child it started are both gone.
  RunLimits time;
  time.seconds = 1;
  const std::string pidFile = dir / "child.pid";
  // The shell backgrounds a 30-second sleep, records its pid, and waits, so the one-second limit
  // must kill the shell and end with SIGKILL.
  EXPECT_EQ(runProgram({"sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'; wait"}, "", "", time), 128 + 9);
  const long child = std::stol(getFile(pidFile));
  // The loop polls for up to about one second (100 × 10 ms) so that the kernel can finish tearing
  // the child down.
  for (int i = 0; i < 100 && isRunning(child); i++) usleep(10000);
  EXPECT_FALSE(isRunning(child));

  // A file larger than allowed is not written.
  RunLimits file;
  file.fileBytes = 4096;
  // The write of 100000 bytes fails under a 4096-byte cap, while the file keeps at most the
  // allowed bytes and a 1000-byte write still succeeds.
  EXPECT_NE(runProgram({"sh", "-c", "head -c 100000 /dev/zero > '" + (dir / "big") + "'"}, "", "", file), 0);
  EXPECT_LE(std::filesystem::file_size(dir / "big"), 4096u);
  EXPECT_EQ(runProgram({"sh", "-c", "head -c 1000 /dev/zero > '" + (dir / "small") + "'"}, "", "", file), 0);
}

// Extra environment reaches the program alone; standard input can be
// /dev/null.
TEST(Programs, EnvironmentForTheChildOnlyAndNullInput) {
  TempDir dir;
  setenv("EDGE_TEST_INHERITED", "kept", 1);
  setenv("EDGE_TEST_REPLACED", "old", 1);
  RunLimits limits;
  // Entries are NAME=VALUE split at the first '=', so the value of EDGE_TEST_ADDED is "a=b". A
  // name the caller already has is replaced in the child only.
  limits.environment = {"EDGE_TEST_REPLACED=new", "EDGE_TEST_ADDED=a=b"};
  limits.nullInput = true;
  // With nullInput set, wc -c reads an immediately empty stdin and prints 0. Without it, the test
  // would depend on whatever stdin the test runner has.
  EXPECT_EQ(runProgram({"sh", "-c", "env | grep '^EDGE_TEST_' | sort; wc -c"}, dir / "o", "", limits), 0);
  EXPECT_EQ(getFile(dir / "o"), "EDGE_TEST_ADDED=a=b\nEDGE_TEST_INHERITED=kept\nEDGE_TEST_REPLACED=new\n0\n");
  // The caller's own environment must be unchanged after the run.
  EXPECT_STREQ(getenv("EDGE_TEST_REPLACED"), "old");
  EXPECT_EQ(getenv("EDGE_TEST_ADDED"), nullptr);
  unsetenv("EDGE_TEST_INHERITED");
  unsetenv("EDGE_TEST_REPLACED");
}

// A program dies with the process that started it: killed, the starter
// leaves nothing of its own running.
TEST(Programs, DieWithTheirStarter) {
  TempDir dir;
  const std::string pidFile = dir / "sleeper.pid";
  // The forked starter calls runProgram and blocks in it. The sleeper uses exec, so $$ is the pid
  // of sleep itself.
  const pid_t starter = fork();
  if (starter == 0) {
    runProgram({"sh", "-c", "echo $$ > '" + pidFile + "'; exec sleep 30"}, "", "");
    _exit(0);
  }
  ASSERT_GT(starter, 0);
  // The test waits up to five seconds for the pid file, since the starter runs concurrently.
  for (int i = 0; i < 500 && getFile(pidFile).empty(); i++) usleep(10000);
  const long sleeper = std::stol(getFile(pidFile));
  // The starter is killed with SIGKILL, so it gets no chance to clean up, and then it is reaped so
  // it does not linger as a zombie.
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  for (int i = 0; i < 200 && isRunning(sleeper); i++) usleep(10000);
  EXPECT_FALSE(isRunning(sleeper));
}

// The value of one line of /proc/<pid>/limits as the program saw it.
static std::string limitOf(const std::string &limits, const std::string &name) {
  // The first occurrence of the name is used, and a name that is absent gives an empty string.
  const size_t at = limits.find(name);
  if (at == std::string::npos) return "";
  // After the line's name, the first whitespace-separated field is the soft limit, which is what
  // is returned.
  std::istringstream fields(limits.substr(at + name.size()));
  std::string soft;
  fields >> soft;
  return soft;
}

// No run is without bounds: every form gets the defaults, a caller's own
// bound replaces its default.
TEST(Programs, EveryRunHasBoundsOfMemoryAndOutput) {
  TempDir dir;
  // The defaults are compared as decimal byte counts, because /proc prints limits that way.
  const std::string defaultMemory = std::to_string(kDefaultRunMemoryBytes);
  const std::string defaultFile = std::to_string(kDefaultRunFileBytes);
  RunLimits tighter;
  tighter.memoryBytes = 512ULL << 20;
  tighter.fileBytes = 1ULL << 20;
  RunLimits onlyTime;
  // Setting only a time bound must leave the default memory and file bounds in place rather than
  // unbounded.
  onlyTime.seconds = 600;
  // The batch has to redirect cat's output itself, because runToolBatch captures only standard
  // error in the .OUT file.
  putFile(dir / "b.cmd", toolBatchText(dir / "d.dic", "cat /proc/self/limits > " + shellQuote(dir / "batch")));
  const struct {
    const char *what;
    std::function<int()> run;
    std::string output, memory, file;
  } rows[] = {
      {"no bounds given", [&] { return runProgram({"cat", "/proc/self/limits"}, dir / "plain", ""); }, "plain",
       defaultMemory, defaultFile},
      {"bounds of time only", [&] { return runProgram({"cat", "/proc/self/limits"}, dir / "time", "", onlyTime); },
       "time", defaultMemory, defaultFile},
      {"tighter bounds", [&] { return runProgram({"cat", "/proc/self/limits"}, dir / "tight", "", tighter); }, "tight",
       std::to_string(512ULL << 20), std::to_string(1ULL << 20)},
      {"a tool batch", [&] { return runToolBatch(dir / "b.cmd", dir / "b.OUT"); }, "batch", defaultMemory,
       defaultFile},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // ASSERT stops this row before its limits are parsed, so a failed run is not reported as a
    // missing limit line.
    ASSERT_EQ(row.run(), 0);
    const std::string limits = getFile(dir / row.output);
    // The whole limits text is streamed on failure, to show what the program actually saw.
    EXPECT_EQ(limitOf(limits, "Max address space"), row.memory) << limits;
    EXPECT_EQ(limitOf(limits, "Max file size"), row.file) << limits;
  }
}

// How a run ended, in the words of the limit it reached.
TEST(Programs, AnEndAtALimitNamesTheLimit) {
  TempDir dir;
  RunLimits time;
  time.seconds = 1;
  RunLimits file;
  file.fileBytes = 1ULL << 20;
  RunLimits memory;
  memory.memoryBytes = 256ULL << 20;
  const struct {
    const char *what;
    std::vector<std::string> argv;
    RunLimits limits;
    int status;
    std::string ended;
  } rows[] = {
      {"out of time", {"sleep", "30"}, time, 128 + SIGKILL, "wall-time limit (1 s) reached"},
      {"too much output", {"head", "-c", "3000000", "/dev/zero"}, file, 128 + SIGXFSZ,
       "output-size limit (1 MiB) reached"},
      {"out of address space", {"/usr/bin/python3", "-c", "bytearray(1 << 30)"}, memory, 1,
       "exit status 1; it may have reached its address-space limit (256 MiB)"},
      {"a plain failure", {"sh", "-c", "exit 3"}, RunLimits(), 3,
       "exit status 3; it may have reached its address-space limit (4096 MiB)"},
      {"no such program", {"/no/such/program"}, RunLimits(), 127, "could not be started"},
      {"success", {"true"}, RunLimits(), 0, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // "unset" proves that the description is always written, including the empty string on
    // success.
    std::string ended = "unset";
    EXPECT_EQ(runProgram(row.argv, dir / "out", dir / "err", row.limits, &ended), row.status);
    EXPECT_EQ(ended, row.ended);
  }
}

// A program's process group ends with it: what it left running goes.
TEST(Programs, WhatAProgramLeftRunningEndsWithIt) {
  TempDir dir;
  const std::string pidFile = dir / "left.pid";
  // The shell exits at once, leaving the sleep behind in its process group. runProgram must end
  // that group, and the sleep must vanish within about five seconds.
  EXPECT_EQ(runProgram({"sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'"}, "", ""), 0);
  const long left = std::stol(getFile(pidFile));
  for (int i = 0; i < 500 && isRunning(left); i++) usleep(10000);
  EXPECT_FALSE(isRunning(left));
}

// The programs that a program started end with the starter too, not only
// the program itself.
TEST(Programs, TheirChildrenDieWithTheStarterToo) {
  TempDir dir;
  const std::string pidFile = dir / "grandchild.pid";
  const pid_t starter = fork();
  if (starter == 0) {
    // Here the shell waits on the background sleep, so killing the starter has to reach a
    // grandchild, not only the direct child.
    runProgram({"sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'; wait"}, "", "");
    _exit(0);
  }
  ASSERT_GT(starter, 0);
  for (int i = 0; i < 500 && getFile(pidFile).empty(); i++) usleep(10000);
  const long grandchild = std::stol(getFile(pidFile));
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  for (int i = 0; i < 500 && isRunning(grandchild); i++) usleep(10000);
  EXPECT_FALSE(isRunning(grandchild));
}

// A program gets its three streams and none of the caller's other open
// files (a socket that the caller closes must close for its peer).
TEST(Programs, NoOtherOpenFileIsInherited) {
  TempDir dir;
  // The descriptor is opened without O_CLOEXEC, so only runProgram itself can keep it out of the
  // child.
  const int fd = open((dir / "open").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // test -e exits with status 1 when the descriptor number is absent from the shell's fd table.
  EXPECT_EQ(runProgram({"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(fd)}, "", ""), 1);
  // Descriptor 2 is the redirected stderr, and it must still exist, so closing other descriptors
  // does not remove the three standard streams.
  EXPECT_EQ(runProgram({"sh", "-c", "test -e /proc/$$/fd/2"}, "", dir / "err"), 0);
  close(fd);
}
