// Every DICOM file that Debian's pydicom ships for its own tests, broken
// and unusual ones included, run through pixscrub: each run ends with exit
// status 0 and an output file, or with 1 and a printed reason — never a
// crash (the sanitizer build turns any memory error into a crash).
#include <algorithm>
#include <sys/wait.h>

#include "testutil.h"

namespace fs = std::filesystem;

static const char kCorpus[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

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

TEST_P(Corpus, EndsCleanly) {
  ASSERT_FALSE(GetParam().empty()) << "no test files in " << kCorpus << " (package python3-pydicom)";
  struct Mode {
    const char *name;
    std::string options;
  } modes[] = {
      {"non-pixel", "--anonymize"},
      {"pixel", "--anonymize --clip-percent '10%|10%|90%|90%'"},
  };
  for (const auto &m : modes) {
    TempDir dir;
    fs::copy_file(std::string(kCorpus) + "/" + GetParam(), dir / "in.dcm");
    const std::string log = dir / "log.txt";
    std::string cmd = "cd '" + dir.path() + "' && '" + EDGE_PROCESS_DIR + "/pixscrub' --process-dir '" +
                      EDGE_PROCESS_DIR + "' --dict-path '" + EDGE_SOURCE_DIR + "/data/dicom.dic' " + m.options +
                      " in.dcm out.dcm > '" + log + "' 2>&1";
    int raw = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << m.name;
    int status = WEXITSTATUS(raw);
    std::string printed = getFile(log);
    EXPECT_TRUE(status == 0 || status == 1) << m.name << " status " << status << "\n" << printed;
    if (status == 0) {
      EXPECT_TRUE(fs::exists(dir / "out.dcm")) << m.name;
    } else {
      EXPECT_FALSE(printed.empty()) << m.name << ": a failure without a reason";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PydicomFiles, Corpus, testing::ValuesIn(corpusFiles()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           std::string n = info.param.empty() ? "none" : info.param;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });
