// Every DICOM file that Debian's pydicom ships for its own tests, broken
// and unusual ones included, run through pixscrub as a user would judge
// the result: exit status 0 and an output that holds no value of the
// patient at any depth, keeps the input's stored representation and
// transfer syntax, and whose samples equal the input's outside the blanked
// region (tests/corpus_check.py decodes and compares both); or exit status
// 1 with a printed reason, only for a file that the toolkit cannot read.
// Never a crash (the sanitizer build turns any memory error into a crash).
#include <algorithm>
#include <map>
#include <sys/wait.h>

#include "testutil.h"

namespace fs = std::filesystem;

static const char kCorpus[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// Files that the toolkit cannot read: refused with a reason.
static const std::map<std::string, std::string> kUnreadable = {
    {"no_meta.dcm", "its first byte is none of an element's: the toolkit (and pydicom) read one garbled element"},
};

// Files whose pixel data no decoder reads (gdcmconv refuses them too): the
// non-pixel path scrubs them, pixel work is refused with a reason.
static const std::map<std::string, std::string> kPixelsUnreadable = {
    {"JPEG2000-embedded-sequence-delimiter.dcm",
     "four bytes of its codestream's size marker were overwritten: it declares an image of 3722445056 columns"},
};

// Files that are still refused, or whose output still differs from the
// input in a way the check finds; each entry says how. The test fails once
// the difference is gone, so that the entry goes with it.
static const std::map<std::string, std::string> kKnownDifferences = {
};

static std::vector<std::string> corpusFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(kCorpus, ec))
    if (e.is_regular_file() && e.path().extension() == ".dcm") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  if (out.empty()) out.push_back("");  // reported as a failure below
  return out;
}

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, ScrubsFaithfully) {
  ASSERT_FALSE(GetParam().empty()) << "no test files in " << kCorpus << " (package python3-pydicom)";
  ASSERT_EQ(sh("command -v gdcmconv >/dev/null"), 0) << "the check needs gdcmconv (package libgdcm-tools)";
  struct Mode {
    const char *name;
    std::string options;
    const char *kept;  // the region whose samples stay as they were
  } modes[] = {
      {"non-pixel", "--anonymize", "0|0|100%|100%"},
      {"pixel", "--anonymize --clip-percent '10%|10%|90%|90%'", "10%|10%|90%|90%"},
  };
  const std::string source = std::string(kCorpus) + "/" + GetParam();
  const auto unreadable = kUnreadable.find(GetParam());
  const auto known = kKnownDifferences.find(GetParam());
  const bool pixelsUnreadable = kPixelsUnreadable.count(GetParam()) != 0;
  bool differs = false;
  // Each mode in a directory of its name; the outputs are checked together
  // by one run of the check, which names each output it finds fault with.
  TempDir work;
  std::string toCheck;
  for (const auto &m : modes) {
    const std::string dir = work / m.name;
    fs::create_directory(dir);
    fs::copy_file(source, dir + "/in.dcm");
    const std::string log = dir + "/log.txt";
    std::string cmd = "cd '" + dir + "' && '" + EDGE_PROCESS_DIR + "/pixscrub' --process-dir '" +
                      EDGE_PROCESS_DIR + "' --dict-path '" + EDGE_SOURCE_DIR + "/data/dicom.dic' " + m.options +
                      " in.dcm out.dcm > '" + log + "' 2>&1";
    int raw = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << m.name;
    int status = WEXITSTATUS(raw);
    std::string printed = getFile(log);
    if (unreadable != kUnreadable.end()) {
      EXPECT_EQ(status, 1) << m.name << ": " << unreadable->second << "\n" << printed;
      EXPECT_FALSE(printed.empty()) << m.name << ": a failure without a reason";
      continue;
    }
    if (pixelsUnreadable && std::string(m.name) == "pixel") {
      EXPECT_EQ(status, 1) << m.name << ": " << kPixelsUnreadable.at(GetParam()) << "\n" << printed;
      EXPECT_FALSE(printed.empty()) << m.name << ": a failure without a reason";
      EXPECT_FALSE(fs::exists(dir + "/out.dcm")) << m.name << ": an output of pixels that were not blanked";
      continue;
    }
    if (known != kKnownDifferences.end() && status != 0) {
      EXPECT_EQ(status, 1) << m.name << "\n" << printed;
      EXPECT_FALSE(printed.empty()) << m.name << ": a failure without a reason";
      differs = true;
      continue;
    }
    ASSERT_EQ(status, 0) << m.name << "\n" << printed;
    ASSERT_TRUE(fs::exists(dir + "/out.dcm")) << m.name;
    toCheck += " " + shellWord(dir + "/out.dcm") + " " + shellWord(m.kept);
  }
  if (!toCheck.empty()) {
    const std::string findings = work / "findings.txt";
    const int check = sh("/usr/bin/python3 -W ignore '" + std::string(EDGE_SOURCE_DIR) + "/tests/corpus_check.py' " +
                         shellWord(source) + toCheck + " > '" + findings + "' 2>&1");
    if (known != kKnownDifferences.end())
      differs = differs || check != 0;
    else
      EXPECT_EQ(check, 0) << getFile(findings);
  }
  if (known != kKnownDifferences.end()) {
    EXPECT_TRUE(differs) << "no longer differs (" << known->second << "): take it off the list";
  }
}

INSTANTIATE_TEST_SUITE_P(PydicomFiles, Corpus, testing::ValuesIn(corpusFiles()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           std::string n = info.param.empty() ? "none" : info.param;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });
