// The input load with the dump repair: damaged files repaired through the
// outside dcmdump and dump2dcm into the run directory (the input is never
// replaced), what each of their failures leaves behind, and the dumps that
// are not rebuilt: one that names a file the repair did not write, and one
// in which a value's line break started lines of its own.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "pixscrub/inputload.h"
#include "pixscrub/rundir.h"
#include "rawdicom.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kProcessDir = EDGE_PROCESS_DIR;

// The files of dir, by name.
std::set<std::string> filesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string makeDicom(const std::string &path, const std::string &dump) {
  putFile(path + ".txt", dump);
  EXPECT_EQ(sh("dump2dcm -q +l 1000000 '" + path + ".txt' '" + path + "'"), 0) << dump;
  fs::remove(path + ".txt");
  return path;
}

const char kMeta[] =
    "(0002,0001) OB 00\\01\n"
    "(0002,0002) UI =SecondaryCaptureImageStorage\n"
    "(0002,0003) UI [1.2.826.0.1.3680043.2.1143.7]\n"
    "(0002,0010) UI =LittleEndianExplicit\n";

// A file whose preamble, "DICM" and meta header are intact and whose last
// element is cut short: the toolkit refuses it, dcmdump still prints what
// it read (and exits with 1), its pixels in a raw file.
std::string makeDamaged(const std::string &path, const std::string &extra = "") {
  makeDicom(path, std::string(kMeta) +
                      "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                      "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.7]\n"
                      "(0010,0010) PN [Doe^John]\n" +
                      extra +
                      "(0028,0010) US 2\n"
                      "(0028,0011) US 2\n"
                      "(7fe0,0010) OW 0102\\0304\\0506\\0708\n"
                      "(7fe1,0010) LO [ACME]\n"
                      "(7fe1,1001) OB 01\\02\\03\\04\\05\\06\\07\\08\\09\\0a\\0b\\0c\\0d\\0e\\0f\\10\n");
  const std::string whole = getFile(path);
  putFile(path, whole.substr(0, whole.size() - 10));
  return path;
}

std::string pixelBytes(DcmFileFormat &ff) {
  const Uint16 *words = NULL;
  unsigned long count = 0;
  if (ff.getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count).bad()) return "";
  return std::string(reinterpret_cast<const char *>(words), count * 2);
}

class InputLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char *cwd = getcwd(nullptr, 0);
    cwd_ = cwd;
    free(cwd);
    dictionaryPath = "";
    settings_.inputFile = (dir_ / "in.dcm").c_str();
    settings_.processDir = kProcessDir.c_str();
    // Files of others in the work directory that no clean-up may touch.
    for (const char *name : {"other.dcm.0.raw", "in.dcmX.0.raw", "notes.raw", "in.dcm.raw"})
      putFile(dir_ / name, name);
  }
  void TearDown() override {
    run_.remove();
    dictionaryPath = "";
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  }

  // A stand-in of the process directory: the script's body, after a line
  // that records the arguments in <name>.args (one per line).
  void fakeTool(const std::string &name, const std::string &body) {
    const std::string path = tools_ / name;
    putFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tools_ / name) + ".args'\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    settings_.processDir = tools_.c_str();
  }
  bool ran(const std::string &tool) const { return fs::exists(tools_ / (tool + ".args")); }
  std::vector<std::string> argsOf(const std::string &tool) const {
    std::vector<std::string> args;
    std::istringstream in(getFile(tools_ / (tool + ".args")));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // Loads with the repair in a fresh run directory, as pixscrub does; the
  // status, with the logger's output in log.
  int load(DcmFileFormat &ff, std::string &log) {
    run_.remove();
    settings_.sourceFile.clear();
    OFString problem;
    if (!run_.create(dir_.c_str(), problem)) ADD_FAILURE() << problem;
    testing::internal::CaptureStderr();
    const int status = loadInputWithRepair(ff, settings_);
    log = testing::internal::GetCapturedStderr();
    return status;
  }

  bool repaired() const { return settings_.sourceFile != settings_.inputFile; }

  // Nothing but the input, the others' files and the run directory is in
  // the work directory, and the run directory holds at most the repaired
  // source.
  void expectNoWorkFiles(const std::set<std::string> &more = {}) {
    std::set<std::string> expected{"in.dcm", "other.dcm.0.raw", "in.dcmX.0.raw", "notes.raw", "in.dcm.raw"};
    expected.insert(more.begin(), more.end());
    const std::string runName = fs::path(run_.path().c_str()).filename().string();
    expected.insert(runName);
    EXPECT_EQ(filesIn(dir_.path()), expected);
    for (const char *name : {"other.dcm.0.raw", "in.dcmX.0.raw", "notes.raw", "in.dcm.raw"})
      EXPECT_EQ(getFile(dir_ / name), name);
    const std::set<std::string> left = filesIn(run_.path().c_str());
    EXPECT_EQ(left, repaired() ? std::set<std::string>{"repaired.dcm"} : std::set<std::string>{});
  }

  TempDir dir_;
  TempDir tools_;
  ScrubSettings settings_;
  RunDirectory run_;
  std::string cwd_;
};

TEST(WorkDirectory, IsTheInputsDirectoryOrTheCurrentOne) {
  char *cwd = getcwd(nullptr, 0);
  const std::string current = cwd;
  free(cwd);
  struct Case {
    const char *input;
    std::string dir;
  } cases[] = {
      {"/a/b/in.dcm", "/a/b"},
      {"b/in.dcm", "b"},
      {"in.dcm", current},
      {"/in.dcm", current},
  };
  for (const Case &c : cases) EXPECT_EQ(std::string(workDirectoryOf(c.input).c_str()), c.dir) << c.input;
}

TEST_F(InputLoad, AGoodFileLoadsWithoutOutsideProgramsOrWorkFiles) {
  makeDicom(settings_.inputFile.c_str(), std::string(kMeta) + "(0010,0010) PN [Doe^John]\n");
  fakeTool("dcmdump", "exit 1");
  fakeTool("dump2dcm", "exit 1");
  DcmFileFormat ff;
  std::string log;
  EXPECT_EQ(load(ff, log), 0);
  EXPECT_EQ(log, "");
  EXPECT_FALSE(ran("dcmdump"));
  EXPECT_FALSE(ran("dump2dcm"));
  OFString name;
  EXPECT_TRUE(ff.getDataset()->findAndGetOFString(DCM_PatientName, name).good());
  EXPECT_EQ(name, "Doe^John");
  expectNoWorkFiles();
}

TEST_F(InputLoad, ATextFileFailsAtOnceWithoutRepair) {
  putFile(settings_.inputFile.c_str(), "this is no DICOM file\n");
  fakeTool("dcmdump", "exit 1");
  fakeTool("dump2dcm", "exit 1");
  DcmFileFormat ff;
  std::string log;
  EXPECT_EQ(load(ff, log), 1);
  EXPECT_NE(log.find(std::string(": reading file: ") + settings_.inputFile.c_str()), std::string::npos) << log;
  EXPECT_FALSE(ran("dcmdump"));
  expectNoWorkFiles();
}

TEST_F(InputLoad, ADamagedFileIsRepairedIntoTheRunDirectoryAndLoaded) {
  // With the process directory's stand-ins, and with the tools found
  // through PATH when no process directory is given.
  for (const char *processDir : {kProcessDir.c_str(), ""}) {
    SCOPED_TRACE(std::string("process directory '") + processDir + "'");
    settings_.processDir = processDir;
    makeDamaged(settings_.inputFile.c_str());
    const std::string damaged = getFile(settings_.inputFile.c_str());
    DcmFileFormat probe;
    ASSERT_TRUE(probe.loadFile(settings_.inputFile.c_str()).bad());

    DcmFileFormat ff;
    std::string log;
    ASSERT_EQ(load(ff, log), 0) << log;
    EXPECT_EQ(pixelBytes(ff), std::string("\2\1\4\3\6\5\10\7", 8));
    OFString name;
    EXPECT_TRUE(ff.getDataset()->findAndGetOFString(DCM_PatientName, name).good());
    EXPECT_EQ(name, "Doe^John");
    // The repaired copy is the run's source; the input is as it came.
    EXPECT_TRUE(repaired());
    EXPECT_EQ(getFile(settings_.inputFile.c_str()), damaged);
    DcmFileFormat again;
    EXPECT_TRUE(again.loadFile(settings_.sourceFile.c_str()).good());
    expectNoWorkFiles();
  }
}

struct FailureCase {
  const char *name;
  const char *dcmdump;   // script body; $REAL stands for the real stand-in
  const char *dump2dcm;
  int status;
  bool dump2dcmRuns;
  bool repairs;  // the run's source is a repaired copy afterwards
};

TEST_F(InputLoad, FailuresOfTheOutsideProgramsLeaveNoWorkFiles) {
  const FailureCase cases[] = {
      {"dcmdump fails and prints nothing", "exit 1", "exec \"$REAL\" \"$@\"", 1, false, false},
      {"dcmdump fails after printing the dump", "\"$REAL\" \"$@\"; exit 3", "exec \"$REAL\" \"$@\"", 0, true,
       true},
      {"dcmdump crashes", "\"$REAL\" \"$@\"; kill -SEGV $$", "exec \"$REAL\" \"$@\"", 0, true, true},
      {"dcmdump runs forever", "\"$REAL\" \"$@\"; exec sleep 600", "exec \"$REAL\" \"$@\"", 0, true, true},
      {"dcmdump writes without end", "exec cat /dev/zero", "exec \"$REAL\" \"$@\"", 1, false, false},
      {"dump2dcm fails", "exec \"$REAL\" \"$@\"", "\"$REAL\" \"$@\"; exit 1", 1, true, false},
      {"dump2dcm succeeds without a file", "exec \"$REAL\" \"$@\"", "exit 0", 1, true, false},
      {"dump2dcm writes a file that does not load", "exec \"$REAL\" \"$@\"",
       "for last; do :; done; printf 'not DICOM' > \"$last\"", 1, true, false},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *tool : {"dcmdump", "dump2dcm"}) fs::remove(tools_ / (std::string(tool) + ".args"));
    fakeTool("dcmdump", std::string("REAL='") + kProcessDir + "/dcmdump'\n" + c.dcmdump);
    fakeTool("dump2dcm", std::string("REAL='") + kProcessDir + "/dump2dcm'\n" + c.dump2dcm);
    makeDamaged(settings_.inputFile.c_str());
    const std::string damaged = getFile(settings_.inputFile.c_str());

    DcmFileFormat ff;
    std::string log;
    EXPECT_EQ(load(ff, log), c.status) << log;
    EXPECT_TRUE(ran("dcmdump"));
    EXPECT_EQ(ran("dump2dcm"), c.dump2dcmRuns);
    EXPECT_EQ(getFile(settings_.inputFile.c_str()), damaged);
    EXPECT_EQ(repaired(), c.repairs);
    EXPECT_EQ(log.find(std::string(": reading file: ") + settings_.inputFile.c_str()) != std::string::npos,
              c.status != 0)
        << log;
    expectNoWorkFiles();
  }
}

TEST_F(InputLoad, CommandLinesCarryTheDictionaryOnlyWhenOneIsSet) {
  const std::string dictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";
  for (const std::string &dict : {std::string(), dictionary}) {
    SCOPED_TRACE("dictionary '" + dict + "'");
    dictionaryPath = dict.c_str();
    fakeTool("dcmdump", "exec '" + kProcessDir + "/dcmdump' \"$@\"");
    fakeTool("dump2dcm", "exec '" + kProcessDir + "/dump2dcm' \"$@\"");
    makeDamaged(settings_.inputFile.c_str());
    DcmFileFormat ff;
    std::string log;
    ASSERT_EQ(load(ff, log), 0) << log;
    const std::string input = settings_.inputFile.c_str();
    std::vector<std::string> dump{"-q", "+E", "-vr", "-ml", "+uc", "+Ep", "+rd", "--convert-to-utf8", "+L",
                                  "--write-pixel", "."};
    std::vector<std::string> rebuild{"-q", "+E", "--update-meta-info"};
    if (!dict.empty()) {
      for (auto *args : {&dump, &rebuild}) {
        args->push_back("--dict-path");
        args->push_back(dict);
      }
    }
    // The file goes by a name of the run directory's, so that the names of
    // its raw files are the run's own.
    dump.push_back("source");
    rebuild.push_back("source.dump");
    rebuild.push_back("repaired.dcm");
    EXPECT_EQ(argsOf("dcmdump"), dump);
    EXPECT_EQ(argsOf("dump2dcm"), rebuild);
    expectNoWorkFiles();
  }
}

TEST_F(InputLoad, ARepairDumpThatNamesAnotherFileIsNotRebuilt) {
  // dcmdump prints the CR LF of this value as they are, so the value's
  // second line reads as an element whose value is a local file.
  const std::string secret = dir_ / "secret.txt";
  putFile(secret, "TOP-SECRET-CONTENT-4711");
  fakeTool("dcmdump", "exec '" + kProcessDir + "/dcmdump' \"$@\"");
  fakeTool("dump2dcm", "exec '" + kProcessDir + "/dump2dcm' \"$@\"");
  makeDamaged(settings_.inputFile.c_str(), "(0010,4000) LT [x\\n(0009,1002) OB =" + secret + "\\nrest]\n");
  const std::string damaged = getFile(settings_.inputFile.c_str());

  DcmFileFormat ff;
  std::string log;
  EXPECT_EQ(load(ff, log), 1);
  EXPECT_NE(log.find("is not rebuilt"), std::string::npos) << log;
  EXPECT_TRUE(ran("dcmdump"));
  EXPECT_FALSE(ran("dump2dcm"));
  EXPECT_EQ(getFile(settings_.inputFile.c_str()), damaged);
  expectNoWorkFiles({"secret.txt"});
}

// dcmdump prints a value's line breaks as they are, and dump2dcm obeys the
// lines that follow. Whatever a value makes of the lines after it, be they
// bare, whole forged element lines, or forged lines whose last one takes the
// value's own trailer, the dump is not rebuilt and no Rows of the value's
// choosing reach a file.
TEST_F(InputLoad, ADumpInWhichAValueStartsLinesIsNotRebuilt) {
  const std::string rows = "(0028,0010) US 1                                        #   2, 1 Rows";
  const struct {
    const char *name;
    std::string value;
  } cases[] = {
      {"bare line", "X\\n(0028,0010) US 1"},
      {"CR LF", "X\\r\\n(0028,0010) US 1\\r\\nmore"},
      {"whole forged lines", "X]  #   1, 1 ImageComments\\n" + rows + "\\n(0029,1011) LT [Y"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools_ / "dump2dcm.args");
    fakeTool("dcmdump", "exec '" + kProcessDir + "/dcmdump' \"$@\"");
    fakeTool("dump2dcm", "exec '" + kProcessDir + "/dump2dcm' \"$@\"");
    makeDamaged(settings_.inputFile.c_str(), "(0020,4000) LT [" + c.value + "]\n");
    DcmFileFormat ff;
    std::string log;
    EXPECT_EQ(load(ff, log), 1);
    EXPECT_NE(log.find("is not rebuilt"), std::string::npos) << log;
    EXPECT_FALSE(ran("dump2dcm"));
    EXPECT_FALSE(repaired());
    expectNoWorkFiles();
  }
}

}  // namespace

namespace {

// What a reading does not take of the file is in no repair of it: a data
// set that ends before the file's bytes (a stray delimiter at the top
// level) is refused as it is read, without dcmdump; a rebuild that has lost
// the file's Pixel Data is not taken as the run's source.
TEST_F(InputLoad, AFileThatNoReadingTakesWholeIsRefusedAndARepairThatLosesPixelsIsNotTaken) {
  using namespace rawdicom;
  const std::string pixelData = pixels(4, '\x11');
  // The delimiter stands before the patient's name.
  const auto strayBefore = [&](uint16_t delimiter) {
    std::string dataset = imageHead(2, 2);
    dataset.insert(dataset.find(element(0x10, 0x10, "PN", "Doe^John")), le16(0xfffe) + le16(delimiter) + le32(0));
    return file(dataset + pixelData);
  };
  const struct {
    const char *name;
    std::string file;
  } stray[] = {
      {"a stray item delimiter, which the toolkit reads without error", strayBefore(0xe00d)},
      {"a stray sequence delimiter, which it does not", strayBefore(0xe0dd)},
  };
  for (const auto &c : stray) {
    SCOPED_TRACE(c.name);
    for (const char *tool : {"dcmdump", "dump2dcm"}) fs::remove(tools_ / (std::string(tool) + ".args"));
    fakeTool("dcmdump", "exec '" + kProcessDir + "/dcmdump' \"$@\"");
    fakeTool("dump2dcm", "exec '" + kProcessDir + "/dump2dcm' \"$@\"");
    putFile(settings_.inputFile.c_str(), c.file);
    DcmFileFormat ff;
    std::string log;
    EXPECT_EQ(load(ff, log), 1);
    EXPECT_NE(log.find("refused " + std::string(settings_.inputFile.c_str()) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("its data set ends at byte"), std::string::npos) << log;
    EXPECT_FALSE(ran("dcmdump"));
    EXPECT_FALSE(repaired());
    EXPECT_EQ(getFile(settings_.inputFile.c_str()), c.file);
    expectNoWorkFiles();
  }

  // The rebuild goes without the dump's Pixel Data line.
  fakeTool("dcmdump", "exec '" + kProcessDir + "/dcmdump' \"$@\"");
  fakeTool("dump2dcm", "for a; do dump=$last; last=$a; done\nsed -i '/^(7fe0,0010)/d' \"$dump\"\nexec '" +
                           kProcessDir + "/dump2dcm' \"$@\"");
  makeDamaged(settings_.inputFile.c_str());
  DcmFileFormat ff;
  std::string log;
  EXPECT_EQ(load(ff, log), 1);
  EXPECT_NE(log.find("the repaired file lacks the Pixel Data (7fe0,0010) that the input holds"), std::string::npos)
      << log;
  EXPECT_TRUE(ran("dump2dcm"));
  EXPECT_FALSE(repaired());
  expectNoWorkFiles();
}

}  // namespace
