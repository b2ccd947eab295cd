#include <algorithm>
#include <map>
#include <string>

#include "core/attrprobe.h"
#include "core/memory.h"
#include "platform/process.h"
#include "testutil.h"

static const std::string kProcessDir = EDGE_PROCESS_DIR;

static const char kDump[] =
    "(0008,0016) UI =SecondaryCaptureImageStorage\n"
    "(0008,0018) UI [1.2.3.4.5]\n"
    "(0008,0060) CS [US]\n"
    "(0008,1090) LO [Model#7 X]\n"
    "(0010,0010) PN [Doe^John\\Other]\n"
    "(0010,0020) LO []\n"
    "(0020,4000) LT [xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx]\n"
    "(0028,0010) US 480\n"
    "(0035,0010) LO [CALVIX_PRIVATE]\n"
    "(0035,1010) LO [consumer]\n";

static std::map<std::string, std::string> entries(KeyValues<char> &map, Memory &pool) {
  std::map<std::string, std::string> out;
  int n = 0;
  char **keys = map.keys(&n, &pool, 1);
  for (int i = 0; i < n; ++i) out[keys[i]] = map.get(keys[i], const_cast<char *>("?"));
  return out;
}

class Probe : public testing::Test {
 protected:
  void SetUp() override { layOutDataDir(data_.path()); }
  int probe(const std::string &file, const char *const *keywords, const std::string &processDir) {
    return getAttrMap(file.c_str(), &map_, keywords, data_.c_str(), "ATTRS.0.txt", &pool_, "PCMD_B.0.cmd",
                      "PCMD_B.0.OUT", data_.c_str(), processDir.c_str());
  }
  TempDir data_;
  Memory pool_{1024};
  KeyValues<char> map_{64};
};

TEST_F(Probe, ReadsTheWantedAttributes) {
  std::string file = data_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(file, kDump));
  const char *keywords[] = {"Modality", "ManufacturerModelName", "PatientName", "PatientID",
                            "ImageComments", "Rows", "ZorvikConsumerFormat", "StudyDate", ""};
  ASSERT_EQ(probe(file, keywords, kProcessDir), 0);
  std::map<std::string, std::string> want = {
      {"Modality", "US"},
      {"ManufacturerModelName", "Model#7 X"},   // '#' inside the value stays
      {"PatientName", "Doe^John\\Other"},       // multi-valued: backslash kept
      {"ImageComments", std::string(66, 'x') + "..."},  // shortened by the toolkit: only '[' goes
      {"Rows", "480"},
      {"ZorvikConsumerFormat", "consumer"},     // private mark under its creator
  };
  EXPECT_EQ(entries(map_, pool_), want);
  EXPECT_FALSE(std::filesystem::exists(data_ / "ATTRS.0.txt"));  // the dump is deleted
  EXPECT_EQ(getFile(data_ / "PCMD_B.0.cmd"),
            "#!/bin/sh\n"
            "DCMDICTPATH='" + data_ / "dicom.dic" + "'; export DCMDICTPATH\n"
            "'" + kProcessDir + "/dcmdump' '-ll' 'error' '+E' '-vr' '-ml' '+uc' '+Ep' '+rd' "
            "'--convert-to-utf8' '--no-uid-names' '--dict-path' '" + data_ / "dicom.dic" + "' "
            "'+P' 'Modality' '+P' 'ManufacturerModelName' '+P' 'PatientName' '+P' 'PatientID' "
            "'+P' 'ImageComments' '+P' 'Rows' '+P' 'ZorvikConsumerFormat' '+P' 'StudyDate' "
            "'" + file + "' > '" + data_ / "ATTRS.0.txt" + "'\n"
            "exit $?\n");
}

TEST_F(Probe, HostileFileNamesAreOnlyNames) {
  TempDir work;
  std::string dir = work / "export dir";
  std::filesystem::create_directories(dir);
  std::string file = dir + "/x\"$(touch PWNED)`touch PWNED`'.dcm";
  ASSERT_TRUE(dicomFromDump(work / "plain.dcm", kDump));
  std::filesystem::rename(work / "plain.dcm", file);
  const char *keywords[] = {"Modality", ""};
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(work.c_str()), 0);
  int rc = probe(file, keywords, kProcessDir);
  EXPECT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(map_.get("Modality", nullptr), "US");
  for (const std::string &d : {work.path(), dir, data_.path(), cwd})
    EXPECT_FALSE(std::filesystem::exists(d + "/PWNED")) << d;
}

// A dcmdump stand-in that logs each run and fails as told.
static std::string fakeTools(TempDir &dir, const std::string &body) {
  std::string tools = dir / "tools";
  std::filesystem::create_directories(tools);
  putFile(tools + "/dcmdump",
          "#!/bin/sh\necho \"$*\" >> '" + dir / "runs.log" + "'\n" + body + "\n");
  std::filesystem::permissions(tools + "/dcmdump", std::filesystem::perms::owner_all);
  return tools;
}

static int runs(TempDir &dir) {
  std::string log = getFile(dir / "runs.log");
  return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

TEST_F(Probe, RetriesWithoutTheUtf8Option) {
  TempDir tools;
  std::string fake = fakeTools(tools, "case \"$*\" in *--convert-to-utf8*) exit 1;; esac\nexec '" +
                                          kProcessDir + "/dcmdump' \"$@\"");
  std::string file = data_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(file, kDump));
  const char *keywords[] = {"Modality", ""};
  ASSERT_EQ(probe(file, keywords, fake), 0);
  EXPECT_STREQ(map_.get("Modality", nullptr), "US");
  ASSERT_EQ(runs(tools), 2);
  std::string log = getFile(tools / "runs.log");
  EXPECT_EQ(log.find("--convert-to-utf8", log.find('\n')), std::string::npos);
  EXPECT_EQ(getFile(data_ / "PCMD_B.0.cmd").find("--convert-to-utf8"), std::string::npos);
}

TEST_F(Probe, GivesUpAfterTwoFailingRuns) {
  TempDir tools;
  std::string fake = fakeTools(tools, "echo broken >&2\nexit 1");
  const char *keywords[] = {"Modality", ""};
  EXPECT_EQ(probe(data_ / "in.dcm", keywords, fake), 1);
  EXPECT_EQ(runs(tools), 2);
  EXPECT_EQ(map_.count(), 0);
  EXPECT_EQ(getFile(data_ / "PCMD_B.0.OUT"), "broken\n");
}

TEST_F(Probe, AnEmptyDumpIsRunOnceMore) {
  TempDir tools;
  std::string fake = fakeTools(tools, "exit 0");
  const char *keywords[] = {"Modality", ""};
  EXPECT_EQ(probe(data_ / "in.dcm", keywords, fake), 1);
  EXPECT_EQ(runs(tools), 2);
}

TEST(DumpParse, LineRules) {
  Memory pool(1024);
  KeyValues<char> map(64);
  char dump[] =
      "(0008,0060) CS [US]                                     #   2, 1 Modality\n"
      "(0010,0020) LO (no value available)                     #   0, 0 PatientID\n"
      "(0008,1090) LO [A # B]                                  #   5, 1 ManufacturerModelName\r\n"
      "(0028,0010) US 480                                      #   2, 1 Rows\n"
      "(0008,0060) CS [MR]                                     #   2, 1 Modality\n"
      "(0020,4000) LT [abc...                                  # 100, 1 ImageComments\n"
      "no attribute line here\n"
      "short # x\n";
  parseAttrDump(dump, &map, &pool);
  EXPECT_STREQ(map.get("Modality", nullptr), "MR");  // the last line wins
  EXPECT_EQ(map.get("PatientID", nullptr), nullptr);
  EXPECT_STREQ(map.get("ManufacturerModelName", nullptr), "A # B");
  EXPECT_STREQ(map.get("Rows", nullptr), "480");
  EXPECT_STREQ(map.get("ImageComments", nullptr), "abc...");
  EXPECT_EQ(map.count(), 4);
}
