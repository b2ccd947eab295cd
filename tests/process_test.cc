#include "platform/process.h"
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
