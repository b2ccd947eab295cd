#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include "testutil.h"

using namespace platform;

static const char *const kNasty[] = {
    "plain", "with blank", "it's", "\"double\"", "$(touch PWNED)", "`touch PWNED`", "a;touch PWNED",
    "back\\slash", "new\nline", "*", "", "-n",
};

TEST(ToolBatch, EveryArgumentArrivesWhole) {
  TempDir dir;
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  std::string want;
  for (const char *a : kNasty) {
    argv.push_back(a);
    want += std::string("[") + a + "]\n";
  }
  std::string cmd = shellCommand(argv) + " > " + shellQuote(dir / "out file");
  putFile(dir / "b.cmd", toolBatchText(dir / "dict it's.dic", cmd));
  EXPECT_EQ(runToolBatch(dir / "b.cmd", dir / "b.OUT"), 0);
  EXPECT_EQ(getFile(dir / "out file"), want);
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
}

TEST(ToolBatch, TextForm) {
  EXPECT_EQ(toolBatchText("/d/dicom.dic", "'x' > 'y'"),
            "#!/bin/sh\nDCMDICTPATH='/d/dicom.dic'; export DCMDICTPATH\n'x' > 'y'\nexit $?\n");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(ToolBatch, ExitStatusAndStandardError) {
  TempDir dir;
  putFile(dir / "b.cmd", toolBatchText(dir / "d.dic", "echo oops >&2; sh -c 'exit 3'"));
  EXPECT_EQ(runToolBatch(dir / "b.cmd", dir / "b.OUT"), 3);
  EXPECT_EQ(getFile(dir / "b.OUT"), "oops\n");
  putFile(dir / "env.cmd", toolBatchText(dir / "my dict.dic", "printf %s \"$DCMDICTPATH\" >&2"));
  EXPECT_EQ(runToolBatch(dir / "env.cmd", dir / "env.OUT"), 0);
  EXPECT_EQ(getFile(dir / "env.OUT"), dir / "my dict.dic");
  EXPECT_NE(runToolBatch(dir / "missing.cmd", dir / "m.OUT"), 0);
}

TEST(Programs, RunFromAnArgumentVector) {
  TempDir dir;
  EXPECT_EQ(runProgram({"sh", "-c", "echo out; echo err >&2; exit 4"}, dir / "o", dir / "e"), 4);
  EXPECT_EQ(getFile(dir / "o"), "out\n");
  EXPECT_EQ(getFile(dir / "e"), "err\n");
  EXPECT_EQ(runProgram({"sh", "-c", "echo out; echo err >&2"}, dir / "both", dir / "both"), 0);
  EXPECT_EQ(getFile(dir / "both"), "out\nerr\n");
  EXPECT_EQ(runProgram({"/no/such/program"}, "", ""), 127);
  EXPECT_EQ(runProgram({"sh", "-c", "kill -9 $$"}, "", ""), 128 + 9);
}

// Neither gone nor a zombie that nobody has reaped yet.
static bool isRunning(long pid) {
  const std::string stat = getFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Programs, LimitsStopARunawayProgramAndItsChildren) {
  TempDir dir;
  RunLimits none;
  EXPECT_EQ(runProgram({"sh", "-c", "echo out; echo err >&2; exit 4"}, dir / "o", dir / "o", none), 4);
  EXPECT_EQ(getFile(dir / "o"), "out\nerr\n");
  EXPECT_EQ(runProgram({"no-such-program-anywhere"}, "", "", none), 127);

  // Out of time: the program and the child it started are both gone.
  RunLimits time;
  time.seconds = 1;
  const std::string pidFile = dir / "child.pid";
  EXPECT_EQ(runProgram({"sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'; wait"}, "", "", time), 128 + 9);
  const long child = std::stol(getFile(pidFile));
  for (int i = 0; i < 100 && isRunning(child); i++) usleep(10000);
  EXPECT_FALSE(isRunning(child));

  // A file larger than allowed is not written.
  RunLimits file;
  file.fileBytes = 4096;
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
  limits.environment = {"EDGE_TEST_REPLACED=new", "EDGE_TEST_ADDED=a=b"};
  limits.nullInput = true;
  EXPECT_EQ(runProgram({"sh", "-c", "env | grep '^EDGE_TEST_' | sort; wc -c"}, dir / "o", "", limits), 0);
  EXPECT_EQ(getFile(dir / "o"), "EDGE_TEST_ADDED=a=b\nEDGE_TEST_INHERITED=kept\nEDGE_TEST_REPLACED=new\n0\n");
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
  const pid_t starter = fork();
  if (starter == 0) {
    runProgram({"sh", "-c", "echo $$ > '" + pidFile + "'; exec sleep 30"}, "", "");
    _exit(0);
  }
  ASSERT_GT(starter, 0);
  for (int i = 0; i < 500 && getFile(pidFile).empty(); i++) usleep(10000);
  const long sleeper = std::stol(getFile(pidFile));
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  for (int i = 0; i < 200 && isRunning(sleeper); i++) usleep(10000);
  EXPECT_FALSE(isRunning(sleeper));
}
