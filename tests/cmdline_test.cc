// pixscrub's command line and run, driven end to end on the built program.

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kPixscrub = kProcessDir + "/pixscrub";

const char kInvalidInput[] = "invalid input filename: <empty string>";

struct Result {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error, captured apart
};

class Pixscrub : public ::testing::Test {
 protected:
  Result run(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kPixscrub};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ / "run.out", err = dir_ / "run.err";
    Result r;
    r.status = platform::runProgram(argv, out, err);
    r.out = getFile(out);
    r.err = getFile(err);
    return r;
  }

  // The command line with the two file names appended.
  Result runOn(std::vector<std::string> args, const std::string &in, const std::string &out) {
    args.push_back(in);
    args.push_back(out);
    return run(args);
  }

  // A name in the test directory where nothing lies.
  std::string missing() const { return dir_ / "missing.dcm"; }
  std::string outName() const { return dir_ / "out.dcm"; }

  TempDir dir_;
};

std::string joined(const std::vector<std::string> &args) {
  std::string s;
  for (const auto &a : args) s += "'" + a + "' ";
  return s;
}

// A small image-less data set in explicit little endian.
const char kPlainDump[] =
    "# Dicom-File-Format\n"
    "# Dicom-Meta-Information-Header\n"
    "(0002,0010) UI =LittleEndianExplicit\n"
    "# Dicom-Data-Set\n"
    "(0008,0016) UI =SecondaryCaptureImageStorage\n"
    "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.77.1]\n"
    "(0008,0060) CS [OT]\n"
    "(0010,0010) PN [Doe^Jane]\n"
    "(0010,0020) LO [PID1234567]\n";

// A 2x2 8-bit image; model is the Manufacturer's Model Name.
std::string imageDump(const std::string &model) {
  return std::string(kPlainDump) + "(0008,1090) LO [" + model +
         "]\n"
         "(0028,0002) US 1\n"
         "(0028,0004) CS [MONOCHROME2]\n"
         "(0028,0010) US 2\n"
         "(0028,0011) US 2\n"
         "(0028,0100) US 8\n"
         "(0028,0101) US 8\n"
         "(0028,0102) US 7\n"
         "(0028,0103) US 0\n"
         "(7fe0,0010) OB 00\\40\\80\\ff\n";
}

// ---- What only the command line decides -------------------------------

TEST_F(Pixscrub, UsageListingEndsWithSuccess) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"--help"}, {"--help", "in.dcm", "out.dcm"}}) {
    SCOPED_TRACE(joined(args));
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: pixscrub [options] dcmfile-in dcmfile-out"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("zorvik options:"), std::string::npos);
    EXPECT_NE(r.out.find("Command exit(0) if successful."), std::string::npos);
  }
}

TEST_F(Pixscrub, QuestionMarkIsNotTheExclusiveHelp) {
  Result alone = run({"-?"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.out.find("error: Missing parameter"), std::string::npos) << alone.out;
  EXPECT_EQ(alone.out.find("usage:"), std::string::npos);

  // With both names it changes nothing.
  Result with = run({"-?", missing(), outName()});
  Result without = run({missing(), outName()});
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.out, without.out);
  EXPECT_NE(with.out.find(kInvalidInput), std::string::npos) << with.out;
}

TEST_F(Pixscrub, VersionNamesTheLibraries) {
  Result r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("$dcmtk: pixscrub v3.6.1 2014-06-17 $"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nExternal libraries used:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("\n- ZLIB, Version ") + zlibVersion() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n- IJG, Version 6b  27-Mar-1998 (modified)\n"), std::string::npos) << r.out;
}

// Each row is a command line before the two file names. A refused one ends
// with 1 and the toolkit's message; an accepted one gets past every option
// test and stops at the missing input file.
TEST_F(Pixscrub, OptionValuesDependenciesAndConflicts) {
  struct Case {
    std::vector<std::string> args;
    const char *refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {{"--read-xfer-little"}, "error: --read-xfer-little only allowed with --read-dataset"},
      {{"-tb"}, "error: --read-xfer-big only allowed with --read-dataset"},
      {{"--read-dataset", "--read-file", "-ti"}, "error: --read-xfer-implicit only allowed with --read-dataset"},
      {{"--read-dataset", "--read-xfer-little"}, nullptr},
      {{"--read-file", "-f", "--read-xfer-big"}, nullptr},

      {{"--scale-x-factor", "0"}, "error: Invalid value for option --scale-x-factor"},
      {{"--scale-y-factor", "-1.5"}, "error: Invalid value for option --scale-y-factor"},
      {{"--scale-x-factor", "abc"}, "error: Invalid value for option --scale-x-factor"},
      {{"--scale-x-size", "0"}, "error: Invalid value for option --scale-x-size"},
      {{"+Syv", "0"}, "error: Invalid value for option --scale-y-size"},
      {{"--scale-x-factor", "0.01"}, nullptr},
      {{"--scale-x-size", "1"}, nullptr},
      // Only the last scaling option is evaluated, so the bad factor before
      // it is never tested.
      {{"--scale-x-factor", "0", "--no-scaling"}, nullptr},
      {{"--no-scaling", "--scale-x-factor", "0"}, "error: Invalid value for option --scale-x-factor"},

      {{"--interpolate", "5"}, "error: Invalid value for option --interpolate"},
      {{"--interpolate", "0"}, "error: Invalid value for option --interpolate"},
      {{"--interpolate", "1"}, nullptr},
      {{"--interpolate", "4"}, nullptr},

      {{"--clip-region", "-5", "-5", "10", "10"}, nullptr},
      {{"--clip-region", "0", "0", "-10", "10"}, "error: Invalid value for option --clip-region"},

      {{"--write-dataset", "--padding-create", "8", "8"}, "error: --padding-create not allowed with --write-dataset"},
      {{"-F", "-p="}, "error: --padding-retain not allowed with --write-dataset"},
      {{"--padding-create", "-1", "0"}, "error: Invalid value for option --padding-create"},
      {{"--padding-create", "0", "0"}, nullptr},
      {{"--write-dataset", "--padding-off"}, nullptr},
      {{"--write-dataset", "--write-file", "--padding-create", "8", "8"}, nullptr},

      {{"--group-length-remove", "--length-undefined", "--uid-always", "--write-xfer-big", "--disable-new-vr"},
       nullptr},
      {{"--bogus"}, "error: Unknown option --bogus"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = runOn(c.args, missing(), outName());
    EXPECT_EQ(r.status, 1);
    if (c.refusal) {
      EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(kInvalidInput), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(kInvalidInput), std::string::npos) << r.out;
    }
  }
}

TEST_F(Pixscrub, TooManyParametersIsRefused) {
  Result r = run({missing(), outName(), "third"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("error: Too many parameters"), std::string::npos) << r.out;
}

// Only the number of bars is tested here; what they delimit is the
// rub-out's business.
TEST_F(Pixscrub, ClipPercentNeedsThreeBars) {
  const char kFormat[] = "Format of --clip-percent incorrect (x1|y1|x2|y2)";
  const struct {
    const char *value;
    bool refused;
  } cases[] = {
      {"10|20|30", true}, {"1|2", true}, {"", true}, {"10 20 30 40", true},
      {"10|20|30|40", false}, {"10|20|30|", false}, {"|||", false}, {"1|2|3|4|5", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    Result r = runOn({"--clip-percent", c.value}, missing(), outName());
    EXPECT_EQ(r.status, 1);
    if (c.refused) {
      EXPECT_NE(r.out.find(std::string("F: ") + kFormat), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(kInvalidInput), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find(kFormat), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(kInvalidInput), std::string::npos) << r.out;
    }
  }
}

TEST_F(Pixscrub, ProcessDirectoryMustBeADirectory) {
  const std::string file = dir_ / "plainfile";
  putFile(file, "x");
  for (const std::string &value : {file, dir_ / "absent"}) {
    SCOPED_TRACE(value);
    Result r = runOn({"--process-dir", value}, missing(), outName());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Process Directory " + value + " does not exist\n"), std::string::npos) << r.out;
  }
  Result r = runOn({"-pr", dir_.path()}, missing(), outName());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Process Directory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kInvalidInput), std::string::npos) << r.out;
}

TEST_F(Pixscrub, DictionaryPathIsTheDictionaryLoaded) {
  const char kWarning[] = "W: no data dictionary loaded, check environment variable: DCMDICTPATH";
  const std::string shipped = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";
  const std::string absent = dir_ / "absent.dic";

  Result bad = runOn({"--dict-path", absent, "-ll", "warn"}, missing(), outName());
  EXPECT_NE(bad.out.find(kWarning), std::string::npos) << bad.out;
  // The warning does not end the run.
  EXPECT_NE(bad.out.find(kInvalidInput), std::string::npos) << bad.out;

  Result good = runOn({"-dp", shipped, "-ll", "warn"}, missing(), outName());
  EXPECT_EQ(good.out.find(kWarning), std::string::npos) << good.out;

  // Warnings are below the default level.
  Result quiet = runOn({"--dict-path", absent}, missing(), outName());
  EXPECT_EQ(quiet.out.find(kWarning), std::string::npos) << quiet.out;
}

TEST_F(Pixscrub, InvalidFileNamesShareOneMessage) {
  const std::string input = dir_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(input, kPlainDump));
  const std::string subdir = dir_ / "sub";
  fs::create_directory(subdir);
  const struct {
    std::string in, out;
  } cases[] = {{"", outName()}, {missing(), outName()}, {subdir, outName()}, {input, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE("in='" + c.in + "' out='" + c.out + "'");
    Result r = runOn({}, c.in, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("F: ") + kInvalidInput), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(outName()));
  }
}

// The caller reads one stream: whatever the program prints, by the toolkit,
// by the logger or by itself, arrives on standard output.
TEST_F(Pixscrub, EverythingArrivesOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "a", "b"},
      {"--clip-percent", "1|2", "a", "b"},
      {"--process-dir", dir_ / "absent", "a", "b"},
      {missing(), outName()},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err, "");
  }
}

// ---- Runs that load the input (they need the load and both paths) ------

TEST_F(Pixscrub, QuestionMarkWithRealFileRunsAsIfAbsent) {
  const std::string input = dir_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(input, kPlainDump));
  const std::string out1 = dir_ / "out1.dcm", out2 = dir_ / "out2.dcm";
  Result with = runOn({"-?", "-pr", kProcessDir}, input, out1);
  Result without = runOn({"-pr", kProcessDir}, input, out2);
  EXPECT_EQ(with.status, 0) << with.out;
  EXPECT_EQ(without.status, 0) << without.out;
  ASSERT_TRUE(fs::exists(out1));
  EXPECT_EQ(getFile(out1), getFile(out2));
}

// A file that an earlier run processed is copied as it is, even when the
// command line asks for pixel work.
TEST_F(Pixscrub, ProcessedFileIsCopiedUnchanged) {
  const std::string input = dir_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(input, imageDump("CALVIX SKYVAR")));
  Result r = runOn({"-pr", kProcessDir, "--anonymize", "--clip-percent", "0|0|50|50"}, input, outName());
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(fs::exists(outName()));
  EXPECT_EQ(getFile(outName()), getFile(input));
}

// An image without any pixel operation asked is rebuilt by dump2dcm, not
// by the pixel path.
TEST_F(Pixscrub, ImageWithoutPixelWorkTakesTheNonPixelPath) {
  const std::string input = dir_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(input, imageDump("MODEL X")));
  Result r = runOn({"-pr", kProcessDir}, input, outName());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(outName()));
}

// --skyvar puts the program in the background (lowest CPU priority, idle
// I/O class), and so every tool it runs; --high-priority keeps it. The fake
// process directory's tools record their nice value and I/O class, then run
// the real stand-ins.
TEST_F(Pixscrub, SkyvarRunsToolsInTheBackground) {
  unsetenv("EDGE_KEEP_PRIORITY");  // the test command keeps the tests' priority
  const int own = getpriority(PRIO_PROCESS, 0);
  if (own >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";

  const std::string fake = dir_ / "process";
  const std::string record = dir_ / "nice.txt";
  fs::create_directory(fake);
  for (const char *tool : {"dcmdump", "dump2dcm"}) {
    const std::string script = fake + "/" + tool;
    putFile(script,
            "#!/bin/sh\n"
            // The fields after the command name; the nice value is the 17th.
            "n=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f17)\n"
            "echo \"$n $(ionice -p $$ | cut -d: -f1)\" >> '" + record + "'\n"
            "exec '" + kProcessDir + "/" + tool + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  }
  const std::string input = dir_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(input, kPlainDump));

  const struct {
    std::vector<std::string> args;
    bool background;
  } cases[] = {
      {{}, false},
      {{"--skyvar"}, true},
      {{"--skyvar", "--high-priority"}, false},
      {{"+hp", "+sk"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(joined(c.args));
    fs::remove(record);
    fs::remove(outName());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--process-dir", fake});
    Result r = runOn(args, input, outName());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(outName()));
    const std::string lines = getFile(record);
    ASSERT_FALSE(lines.empty()) << "no tool ran";
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      const size_t blank = line.find(' ');
      EXPECT_EQ(line.substr(0, blank), std::to_string(c.background ? 19 : own)) << line;
      EXPECT_EQ(line.substr(blank + 1) == "idle", c.background) << line;
    }
  }
}

}  // namespace
