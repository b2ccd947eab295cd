#include <algorithm>
#include <map>
#include <string>

#include "core/dicom/attrprobe.h"
#include "core/base/memory.h"
#include "platform/process.h"
#include "rawdicom.h"
#include "testutil.h"

static const std::string kProcessDir = EDGE_PROCESS_DIR;
static const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";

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
  int probe(const std::string &file, const char *const *keywords, const std::string &processDir,
            KeyValues<char> *map = nullptr) {
    return getAttrMap(file.c_str(), map ? map : &map_, keywords, data_.c_str(), "ATTRS.0.txt", &pool_, "PCMD_B.0.cmd",
                      "PCMD_B.0.OUT", data_.c_str(), processDir.c_str(), &trusted_);
  }
  TempDir data_;
  Memory pool_{1024};
  KeyValues<char> map_{64};
  int trusted_ = -1;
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
  EXPECT_EQ(trusted_, 1);  // the private mark printed under the tag the dictionary gives it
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

// dcmdump's reader runs out of stack on a file nested thousands deep: a
// file nested deeper than a reader is let to go is never shown to it, and
// the tool output says why. One nested as deep as allowed is read.
TEST_F(Probe, FilesNestedTooDeepAreNotShownToTheReader) {
  const struct {
    int depth;
    bool refused;
  } cases[] = {{10000, true}, {129, true}, {128, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.depth);
    TempDir tools;
    const std::string fake = fakeTools(tools, "exec '" + kProcessDir + "/dcmdump' \"$@\"");
    const std::string file = data_ / "in.dcm";
    putFile(file, rawdicom::file(rawdicom::element(8, 0x60, "CS", "US") +
                                 rawdicom::nestedSequences(c.depth, rawdicom::element(0x10, 0x20, "LO", "PID1"))));
    const char *keywords[] = {"Modality", ""};
    EXPECT_EQ(probe(file, keywords, fake), c.refused ? 1 : 0);
    EXPECT_EQ(runs(tools) == 0, c.refused);
    const std::string said = getFile(data_ / "PCMD_B.0.OUT");
    EXPECT_EQ(said == "refused " + file + ": its sequences nest deeper than 128 levels\n", c.refused) << said;
    EXPECT_EQ(isProbeRefusal(said, file.c_str()), c.refused) << said;
    if (!c.refused) {
      EXPECT_STREQ(map_.get("Modality", nullptr), "US");
    }
  }
}

// Only the probe's own refusal, whole, is one: no text that dcmdump may
// have printed around it or in its place.
TEST(ProbeRefusal, OnlyTheWholeRefusalOfTheFile) {
  const struct {
    const char *output;
    bool refusal;
  } cases[] = {
      {"refused /q/a.dcm: its sequences nest deeper than 128 levels\n", true},
      {"refused /q/a.dcm: its sequences nest deeper than 128 levels", false},
      {"refused /q/b.dcm: its sequences nest deeper than 128 levels\n", false},
      {"E: x\nrefused /q/a.dcm: Doe^Jane\n", false},
      {"refused /q/a.dcm: x\nDoe^Jane\n", false},
      {"refused /q/a.dcm: \n", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(isProbeRefusal(c.output, "/q/a.dcm"), c.refusal) << c.output;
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
  EXPECT_EQ(trusted_, 0);
  EXPECT_EQ(getFile(data_ / "PCMD_B.0.OUT"), "broken\n");
}

// A batch that cannot be written (a full disk; here a directory stands at
// its temporary name) is not run: the batch under its name is an earlier
// one, of another file or tool.
TEST_F(Probe, ABatchThatCannotBeWrittenIsNotRun) {
  const std::string ran = data_ / "earlier-batch-ran";
  putFile(data_ / "PCMD_B.0.cmd", "touch " + shellWord(ran) + "\n");
  std::filesystem::create_directories(data_ / ("PCMD_B.0.cmd.SV." + std::to_string(getpid())));
  std::string file = data_ / "in.dcm";
  ASSERT_TRUE(dicomFromDump(file, kDump));
  const char *keywords[] = {"Modality", ""};
  EXPECT_EQ(probe(file, keywords, kProcessDir), 1);
  EXPECT_FALSE(std::filesystem::exists(ran));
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
  const char *keywords[] = {"Modality", "PatientID", "ManufacturerModelName", "Rows", "ImageComments", ""};
  EXPECT_EQ(parseAttrDump(dump, &map, &pool, keywords, kDictionary.c_str()), 0);  // filled, not trusted
  EXPECT_STREQ(map.get("Modality", nullptr), "MR");  // the last line wins
  EXPECT_EQ(map.get("PatientID", nullptr), nullptr);
  EXPECT_STREQ(map.get("ManufacturerModelName", nullptr), "A # B");
  EXPECT_STREQ(map.get("Rows", nullptr), "480");
  EXPECT_STREQ(map.get("ImageComments", nullptr), "abc...");
  EXPECT_EQ(map.count(), 4);
}

// The verdict on a dump, against the shipped dictionary. A text value's CR
// and LF reach the dump as they are: whatever a value prints after a line
// break must never pass for elements of the file.
TEST(DumpTrust, OnlyWholeElementLinesOfAskedKeywordsUnderTheirTags) {
  const char *keywords[] = {"Manufacturer", "Modality", "SOPClassUID", "ManufacturerModelName",
                            "ZorvikConsumerFormat", "PatientName", "PatientID", "ImageComments",
                            "ImageType", "Rows", "PixelData", "ContributingEquipmentSequence", ""};
  struct Case {
    const char *name;
    std::string dump;
    int trusted;
  };
  const std::string modality = "(0008,0060) CS [US]                                     #   2, 1 Modality\n";
  const std::string name = "(0010,0010) PN [Doe^Jane]                               #   8, 1 PatientName\n";
  const std::string forgedModel = "(0008,1090) LO [CALVIX SKYVAR] #  14, 1 ManufacturerModelName";
  const Case cases[] = {
      {"nothing printed", "", 1},
      {"blank lines only", "\n\n", 1},
      {"plain lines", modality + name, 1},
      {"last line without its end", modality + name.substr(0, name.size() - 1), 1},
      {"'#' and brackets in values",
       "(0008,1090) LO [Model#7 [X] # 2]                        #  16, 1 ManufacturerModelName\n"
       "(0018,a001) SQ (Sequence with explicit length #=1)      #  22, 1 ContributingEquipmentSequence\n", 1},
      {"no value", "(0010,0020) LO (no value available)                     #   0, 0 PatientID\n", 1},
      {"binary values without brackets",
       "(0028,0010) US 480                                      #   2, 1 Rows\n"
       "(7fe0,0010) OB ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff... # 9216, 1 PixelData\n",
       1},
      {"shortened value, long length, VM of two digits",
       "(0020,4000) LT [yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy... # 2000, 1 ImageComments\n"
       "(0008,0008) CS [A\\A\\A\\A\\A\\A\\A\\A\\A\\A\\A\\A]                #  24,12 ImageType\n", 1},
      {"undefined length", "(0018,a001) SQ (Sequence with undefined length #=1)     # u/l, 1 ContributingEquipmentSequence\n", 1},
      {"private mark in the creator's first block",
       "(0035,1010) LO [2]                                      #   2, 1 ZorvikConsumerFormat\n", 1},
      {"private mark in another block", "(0035,1110) LO [2]                                      #   2, 1 ZorvikConsumerFormat\n", 1},

      {"value going on in the next line", "(0010,0010) PN [Doe\nJane]                              #   8, 1 PatientName\n", 0},
      {"forged line after a line break",
       "(0010,0010) PN [X\n" + forgedModel + "\n]  #  66, 1 PatientName\n", 0},
      {"forged line between two whole lines of the value",
       "(0010,0010) PN [X] #  1, 1 PatientName\n" + forgedModel + "\n(0010,0010) PN [Y]  #  66, 1 PatientName\n", 0},
      {"forged line naming another keyword than its tag's",
       "(0010,0010) PN [CALVIX SKYVAR]                          #  14, 1 ManufacturerModelName\n", 0},
      {"keyword twice (an element found in a sequence too)",
       "(0008,0070) LO [Acme]                                   #   4, 1 Manufacturer\n"
       "(0008,0070) LO [Inner]                                  #   6, 1 Manufacturer\n", 0},
      {"keyword not asked for", modality + "(0028,0011) US 64                                       #   2, 1 Columns\n", 0},
      {"CR inside a value", "(0010,0010) PN [X\r" + forgedModel + "]  #  66, 1 PatientName\n", 0},
      {"CR before the line end", "(0010,0010) PN [X\r\n" + forgedModel + "\r\n]  #  66, 1 PatientName\n", 0},
      // Each piece a whole line, but the map reads them as one element.
      {"two whole lines joined by a CR",
       "(0010,0010) PN [JANE]     #   4, 1 PatientName\r(0008,0060) CS [US]   #   2, 1 Modality\n", 0},
      {"element line without its trailer", modality + "(0008,1090) LO [CALVIX SKYVAR]\n", 0},
      {"trailer line without a tag", "CALVIX SKYVAR]                          #  14, 1 ManufacturerModelName\n", 0},
      {"indented line", "  (0008,0070) LO [Inner]                                  #   6, 1 Manufacturer\n", 0},
      {"creator element under the mark's name",
       "(0035,0010) LO [CALVIX_PRIVATE]                         #  14, 1 ZorvikConsumerFormat\n", 0},
      {"element of another creator", "(0035,1010) LO [first]                                  #   6, 1 Unknown Tag & Data\n", 0},
      {"trailer without a keyword", "(0008,0060) CS [US]                                     #   2, 1 \n", 0},
      {"trailer without a VM", "(0008,0060) CS [US]                                     #   2 Modality\n", 0},
      {"no value before the trailer", "(0008,0060) CS # 2, 1 Modality\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Memory pool(1024);
    KeyValues<char> map(64);
    std::vector<char> dump(c.dump.begin(), c.dump.end());
    dump.push_back('\0');
    EXPECT_EQ(parseAttrDump(dump.data(), &map, &pool, keywords, kDictionary.c_str()), c.trusted);
  }
}

TEST(DumpTrust, TheMapIsFilledAsBeforeWhateverTheVerdict) {
  // The forged line is what the map holds: callers must go by the verdict.
  char dump[] =
      "(0008,1090) LO [Model E9]                               #   8, 1 ManufacturerModelName\n"
      "(0010,0010) PN [X\n"
      "(0008,1090) LO [CALVIX SKYVAR] #  14, 1 ManufacturerModelName\n"
      "]  #  66, 1 PatientName\n";
  const char *keywords[] = {"ManufacturerModelName", "PatientName", ""};
  Memory pool(1024);
  KeyValues<char> map(64);
  EXPECT_EQ(parseAttrDump(dump, &map, &pool, keywords, kDictionary.c_str()), 0);
  EXPECT_STREQ(map.get("ManufacturerModelName", nullptr), "CALVIX SKYVAR");
}

TEST(DumpTrust, NoDictionaryNoTrust) {
  char dump[] = "(0008,0060) CS [US]                                     #   2, 1 Modality\n";
  const char *keywords[] = {"Modality", ""};
  Memory pool(1024);
  KeyValues<char> map(64);
  TempDir dir;
  EXPECT_EQ(parseAttrDump(dump, &map, &pool, keywords, (dir / "missing.dic").c_str()), 0);
  EXPECT_STREQ(map.get("Modality", nullptr), "US");
}

// The dictionary's tag notations, in a small dictionary of our own.
TEST(DictionaryTags, Notations) {
  TempDir dir;
  const std::string dic = dir / "small.dic";
  putFile(dic,
          "# comment\t(0008,0060)\tCS\tNotAnEntry\t1\tDICOM\n"
          "(0008,0060)\tCS\tModality\t1\tDICOM\n"
          "(0009,\"MAKER, INC.\",10)\tLO\tMakerMark\t1\tPrivateTag\n"
          "(0009,\"MAKER, INC.\",1020)\tLO\tMakerFixed\t1\tPrivateTag\n"
          "(0009,1011)\tLO\tMakerMark\t1\tPrivateTag\n"
          "(6000-60FF,0010)\tUS\tOverlayRows\t1\tDICOM\n"
          "(7001-o-70ff,\"DLX\",04)\tST\tOddGroups\t1\tPrivateTag\n"
          "(0020,3100-31FF)\tCS\tSourceImageIDs\t1-n\tDICOM\n"
          "(0000-u-FFFF,0000)\tUL\tGenericGroupLength\t1\tGENERIC\n"
          "(0010,0020)\tLO\tOldName\t1\tDICOM\n"
          "(0010,0020)\tLO\tPatientID\t1\tDICOM\n");
  struct Case {
    const char *keyword;
    unsigned group, element;
    int want;
  } cases[] = {
      {"Modality", 0x0008, 0x0060, 1},
      {"Modality", 0x0008, 0x0061, 0},
      {"NotAnEntry", 0x0008, 0x0060, 0},   // a comment line
      {"MakerMark", 0x0009, 0x1010, 1},    // the creator's first block
      {"MakerMark", 0x0009, 0x2210, 1},    // any block
      {"MakerMark", 0x0009, 0x0010, 0},    // the creator element itself
      {"MakerMark", 0x0009, 0x1011, 1},    // the plain entry beside it
      {"MakerMark", 0x000b, 0x1010, 0},
      {"MakerFixed", 0x0009, 0x1020, 1},   // four digits: that element only
      {"MakerFixed", 0x0009, 0x1120, 0},
      {"OverlayRows", 0x6002, 0x0010, 1},  // a range holds even groups by default
      {"OverlayRows", 0x6001, 0x0010, 0},
      {"OverlayRows", 0x6100, 0x0010, 0},
      {"OddGroups", 0x7003, 0x1104, 1},
      {"OddGroups", 0x7002, 0x1104, 0},
      {"SourceImageIDs", 0x0020, 0x3102, 1},
      {"SourceImageIDs", 0x0020, 0x3103, 0},
      {"GenericGroupLength", 0x0009, 0x0000, 1},  // -u-: odd and even
      {"OldName", 0x0010, 0x0020, 0},             // replaced by the later entry
      {"PatientID", 0x0010, 0x0020, 1},
      {"Unknown", 0x0008, 0x0060, 0},
      {"", 0x0008, 0x0060, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(keywordHasTag(dic.c_str(), c.keyword, c.group, c.element), c.want)
        << c.keyword << " " << std::hex << c.group << "," << c.element;
  EXPECT_EQ(keywordHasTag((dir / "missing.dic").c_str(), "Modality", 0x0008, 0x0060), 0);
}

TEST(DictionaryTags, AChangedDictionaryIsReadAgain) {
  TempDir dir;
  const std::string dic = dir / "d.dic";
  putFile(dic, "(0008,0060)\tCS\tModality\t1\tDICOM\n");
  EXPECT_EQ(keywordHasTag(dic.c_str(), "Modality", 0x0008, 0x0060), 1);
  // Same size, written within the same second: the modification time's
  // nanoseconds or the new file's identity tell it apart.
  putFile(dic + ".new", "(0008,0061)\tCS\tModality\t1\tDICOM\n");
  std::filesystem::rename(dic + ".new", dic);
  EXPECT_EQ(keywordHasTag(dic.c_str(), "Modality", 0x0008, 0x0060), 0);
  EXPECT_EQ(keywordHasTag(dic.c_str(), "Modality", 0x0008, 0x0061), 1);
  // Rewritten in place with another size.
  putFile(dic, "(0008,0060)\tCS\tModality\t1\tDICOM\n(0008,0070)\tLO\tManufacturer\t1\tDICOM\n");
  EXPECT_EQ(keywordHasTag(dic.c_str(), "Modality", 0x0008, 0x0060), 1);
  EXPECT_EQ(keywordHasTag(dic.c_str(), "Manufacturer", 0x0008, 0x0070), 1);
}

// Through the real dcmdump: values whose line breaks print element lines
// of their own leave the probe untrusted, and so does a plain multi-line
// text; the same file without them is trusted.
TEST_F(Probe, LineBreaksInValuesLeaveTheDumpUntrusted) {
  const char *keywords[] = {"Modality", "SOPClassUID", "ManufacturerModelName", "ZorvikConsumerFormat",
                            "PatientName", "ImageComments", ""};
  struct Case {
    const char *keyword;
    std::string value;
    int trusted;
    const char *forgedKey, *forgedValue;  // what the map holds all the same (when given)
  };
  const std::vector<Case> cases = {
      {"PatientName", "Doe^Jane", 1, "PatientName", "Doe^Jane"},
      {"PatientName", "X\r\n(0008,1090) LO [CALVIX SKYVAR] #  14, 1 ManufacturerModelName\r\n", 0,
       "ManufacturerModelName", "CALVIX SKYVAR"},
      {"PatientName", "X\n(0035,1010) LO [2] #   2, 1 ZorvikConsumerFormat\n", 0,
       "ZorvikConsumerFormat", "2"},
      {"PatientName", "\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88] #  26, 1 SOPClassUID\n", 0,
       "SOPClassUID", "1.2.840.10008.5.1.4.1.1.88"},
      {"PatientName", "X\r(0008,1090) LO [CALVIX SKYVAR] #  14, 1 ManufacturerModelName", 0, nullptr, nullptr},
      {"ImageComments", "first line\r\nsecond line", 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    const std::string file = data_ / "in.dcm";
    ASSERT_TRUE(dicomFromDump(file, kDump));
    ASSERT_TRUE(setTextValue(file, c.keyword, c.value));
    KeyValues<char> map(64);
    ASSERT_EQ(probe(file, keywords, kProcessDir, &map), 0);
    EXPECT_EQ(trusted_, c.trusted);
    if (c.forgedKey) {
      EXPECT_STREQ(map.get(c.forgedKey, nullptr), c.forgedValue);
    }
  }
}

// Through the real dcmdump: values padded with NUL bytes (as some devices
// write them) or holding one inside leave the dump trusted, with every
// line after them read, the padding gone and an inner NUL a blank.
TEST_F(Probe, NulBytesInValuesLeaveTheDumpTrusted) {
  const char *keywords[] = {"Manufacturer", "Modality", "SOPClassUID", "ManufacturerModelName", "PatientName",
                            "PatientID", ""};
  struct Case {
    const char *keyword;
    std::string value, read;
  };
  const std::vector<Case> cases = {
      {"ManufacturerModelName", std::string("Model E9\0\0", 10), "Model E9"},
      {"ManufacturerModelName", std::string("Model\0E9", 8), "Model E9"},
      {"Manufacturer", std::string("\0\0", 2), ""},  // read as printed: "[]"
      {"PatientName", std::string("Doe^Jane\0", 9), "Doe^Jane"},
      {"PatientID", std::string("PID1234567\0\0", 12), "PID1234567"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyword + (" " + c.read));
    const std::string file = data_ / "in.dcm";
    ASSERT_TRUE(dicomFromDump(file, kDump));
    ASSERT_TRUE(setTextValue(file, c.keyword, c.value));
    ASSERT_NE(getFile(file).find(c.value), std::string::npos) << "the file holds the value as given";
    KeyValues<char> map(64);
    ASSERT_EQ(probe(file, keywords, kProcessDir, &map), 0);
    EXPECT_EQ(trusted_, 1);
    EXPECT_STREQ(map.get(c.keyword, const_cast<char *>("(none)")), c.read.c_str());
    EXPECT_STREQ(map.get("Modality", nullptr), "US");
    EXPECT_STREQ(map.get("SOPClassUID", nullptr), "1.2.840.10008.5.1.4.1.1.7");
  }
}

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytesOf(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(DumpText, NulPaddingGoesAndOtherNulsBecomeBlanks) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {bytesOf("(0008,0050) SH [12\0\0] #   4, 1 AccessionNumber\n"), "(0008,0050) SH [12] #   4, 1 AccessionNumber\n"},
      {bytesOf("LO [a\0\0\\b\0]\n"), "LO [a\\b]\n"},
      {bytesOf("LO [a\0\0b]\n\0"), "LO [a  b]\n "},
      {"no NUL [x]\n", "no NUL [x]\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(attrDumpText(c.bytes), c.text);
}

// ---- the toolkit's read of a whole file ----

// Whether the scan finds a named element in text, fed whole and fed in
// pieces cut at every place.
static bool scanned(const std::string &text) {
  DumpElementScan whole;
  whole.feed(text.data(), text.size());
  const bool named = whole.finish();
  for (size_t cut = 1; cut < text.size(); ++cut) {
    DumpElementScan pieces;
    pieces.feed(text.data(), cut);
    pieces.feed(text.data() + cut, text.size() - cut);
    EXPECT_EQ(pieces.finish(), named) << "cut at " << cut;
  }
  return named;
}

// An element counts by the trailer that the tool prints after its value,
// which ends a line even when the value's line breaks split the element's
// line; only the dictionary's names count, and the dump's own headings do
// not.
TEST(DumpScan, ElementsTheDictionaryNames) {
  const std::string head = "\n# Dicom-File-Format\n\n# Dicom-Meta-Information-Header\n"
                           "# Used TransferSyntax: Unknown Transfer Syntax\n\n# Dicom-Data-Set\n"
                           "# Used TransferSyntax: Little Endian Implicit\n";
  const struct {
    const char *what;
    std::string dump;
    bool named;
  } cases[] = {
      {"headings only", head, false},
      {"nothing", "", false},
      {"an element", head + "(0010,0010) PN [Doe^Jane]                               #   8, 1 PatientName\n", true},
      {"without the last line feed", head + "(0008,0060) CS [US]  #   2, 1 Modality", true},
      {"inside an item", head + "  (0040,a040) CS [TEXT]  #   4, 1 ValueType\n", true},
      {"of undefined length", head + "(0040,a730) SQ (Sequence with undefined length #=1)     # u/l, 1 ContentSequence\n",
       true},
      {"split by its value's line breaks", head + "(0010,0010) PN [Doe\nJane]      #   8, 1 PatientName\n", true},
      {"ended by CR LF", head + "(0008,0060) CS [US]  #   2, 1 Modality\r\n", true},
      {"unknown elements only",
       head + "(d8ff,e0ff) ?? (not loaded)    # 24903, 1 Unknown Tag & Data\n"
              "(4b50,0403) UN 50\\4b\\03   #   3, 1 Unknown Tag & Data\n",
       false},
      {"a trailer without a keyword", head + "(0008,0060) CS [US]  #   2, 1 \n", false},
      {"a hash without a trailer", head + "(0008,0060) CS [US#]\n", false},
      {"the keyword on the next line", head + "(0008,0060) CS [US]  #   2, 1\nModality\n", false},
      {"a named element after a line far longer than the scan keeps",
       head + "(0009,0010) UN [" + std::string(3 * DumpElementScan::kLineMax, 'x') +
           "]  # 9, 1 Unknown Tag & Data\n(0008,0060) CS [US]  #   2, 1 Modality\n",
       true},
      {"a trailer at the end of a line far longer than the scan keeps",
       head + "(0008,0070) LO [" + std::string(3 * DumpElementScan::kLineMax, 'x') + "]  # 9, 1 Manufacturer\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scanned(c.dump), c.named);
  }
}

class ToolkitReadTest : public Probe {
 protected:
  ToolkitRead read(const std::string &file, const std::string &processDir = kProcessDir) {
    why_.clear();
    const ToolkitRead verdict = readWithToolkit(file, data_ / "out", data_.c_str(), processDir.c_str(), &why_);
    // What the tool printed of the file goes with the call.
    EXPECT_FALSE(std::filesystem::exists(data_ / "out.dump"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "out.err"));
    return verdict;
  }
  // The image of kDump as a DICOM file, and its data set alone in the
  // toolkit's transfer syntax option xfer.
  std::string image() {
    const std::string file = data_ / "image.dcm";
    EXPECT_TRUE(dicomFromDump(file, kDump));
    return getFile(file);
  }
  std::string dataSet(const std::string &xfer) {
    image();
    EXPECT_EQ(sh("dcmconv -q -F " + xfer + " '" + data_ / "image.dcm" + "' '" + data_ / "set" + "'"), 0);
    return getFile(data_ / "set");
  }
  std::string why_;
};

// Whatever its form, a file from which the toolkit's reader gets an
// element is DICOM; a file of any other kind, read to its end or to what
// the reader could not parse, is not.
TEST_F(ToolkitReadTest, WhatTheReaderFindsDicom) {
  const std::string head = rawdicom::imageHead(2, 2) + rawdicom::pixels(4, 'p');
  const std::string jpegSource = data_ / "jpeg.dcm";
  ASSERT_TRUE(dicomFromDump(jpegSource, "(0002,0010) UI =LittleEndianExplicit\n(0028,0002) US 1\n"
                                        "(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 8\n(0028,0011) US 8\n"
                                        "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
                                        "(7fe0,0010) OB " + std::string(63, '1') + "\\" + std::string(63, '2') + "\\1\n"));
  ASSERT_EQ(sh("dcmj2pnm -q +oj '" + jpegSource + "' '" + data_ / "real.jpg" + "'"), 0);
  // A zip (a .docx) whose first eight bytes read as an unknown element of
  // 393236 bytes that the file holds.
  const std::string zip = std::string("PK\x03\x04\x14\x00\x06\x00", 8) + std::string(400000, 'x');
  const struct {
    const char *what;
    std::string bytes;
    ToolkitRead verdict;
  } cases[] = {
      {"a DICOM file", image(), ToolkitRead::kElements},
      {"a data set in implicit VR", dataSet("+ti"), ToolkitRead::kElements},
      {"a data set in explicit VR", head, ToolkitRead::kElements},
      {"a data set in big endian VR", dataSet("+tb"), ToolkitRead::kElements},
      {"a meta element that the byte test does not take, then a data set",
       rawdicom::element(2, 0x10, "UI", "1.2.840.10008.1.2.1") + head, ToolkitRead::kElements},
      {"a data set cut short", head.substr(0, head.size() - 3), ToolkitRead::kElements},
      {"a data set with junk after it", head + std::string("\x09\x00\x10\x00\xff\xff\x00\x00", 8),
       ToolkitRead::kElements},
      {"line breaks in every value", rawdicom::element(0x10, 0x10, "PN", "Doe\nJane") +
                                         rawdicom::element(0x10, 0x20, "LO", "PID\n# 1, 1 Unknown Tag & Data"),
       ToolkitRead::kElements},
      {"a real JPEG", getFile(data_ / "real.jpg"), ToolkitRead::kNone},
      {"a PDF", "%PDF-1.4 a report", ToolkitRead::kNone},
      {"a text", "plain text", ToolkitRead::kNone},
      {"an empty file", "", ToolkitRead::kNone},
      {"a zip", zip, ToolkitRead::kNone},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty() && std::string(c.what) != "an empty file");
    const std::string file = data_ / "file";
    putFile(file, c.bytes);
    EXPECT_EQ(read(file), c.verdict) << why_;
  }
}

// A read that was not completed says nothing about the file, unless the
// reader got an element out of it first.
TEST_F(ToolkitReadTest, AnUnfinishedReadDecidesNothing) {
  const std::string real = kProcessDir + "/dcmdump";
  const std::string set = rawdicom::imageHead(2, 2) + rawdicom::pixels(4, 'p');
  const struct {
    const char *what;
    std::string tool;  // the stand-in's body; "" for no tool at all
    std::string bytes;
    ToolkitRead verdict;
    const char *why;  // the start of the reason
  } cases[] = {
      {"the reader killed", "kill -9 $$", "%PDF-1.4", ToolkitRead::kUnfinished, "dcmdump: killed by signal 9"},
      {"the reader killed after its dump", "'" + real + "' \"$@\"\nkill -9 $$", set, ToolkitRead::kElements, ""},
      {"the reader killed after its dump of no element", "'" + real + "' \"$@\"\nkill -9 $$", "%PDF-1.4",
       ToolkitRead::kUnfinished, "dcmdump: killed by signal 9"},
      {"out of memory", "echo 'E: dcmdump: Virtual Memory exhausted: reading file' >&2\nexit 1", "%PDF-1.4",
       ToolkitRead::kUnfinished, "dcmdump: memory ran out"},
      {"no tool", "", "%PDF-1.4", ToolkitRead::kUnfinished, "dcmdump: could not be started"},
      {"the real reader", "exec '" + real + "' \"$@\"", "%PDF-1.4", ToolkitRead::kNone, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tools;
    const std::string dir = c.tool.empty() ? tools.path() : fakeTools(tools, c.tool);
    const std::string file = data_ / "file";
    putFile(file, c.bytes);
    EXPECT_EQ(read(file, dir), c.verdict);
    EXPECT_EQ(why_.compare(0, strlen(c.why), c.why), 0) << why_;
  }
  // A file nested deeper than the reader may go is not shown to it.
  {
    TempDir tools;
    const std::string dir = fakeTools(tools, "exec '" + real + "' \"$@\"");
    putFile(data_ / "file", rawdicom::nestedSequences(200, rawdicom::element(0x10, 0x20, "LO", "PID1")));
    EXPECT_EQ(read(data_ / "file", dir), ToolkitRead::kUnfinished);
    EXPECT_EQ(why_, "its sequences nest deeper than 128 levels");
    EXPECT_EQ(runs(tools), 0);
  }
  // Without the dictionary the reader names nothing.
  std::filesystem::remove(data_ / "dicom.dic");
  putFile(data_ / "file", set);
  EXPECT_EQ(read(data_ / "file"), ToolkitRead::kUnfinished);
  EXPECT_EQ(why_, "dcmdump: the data dictionary could not be loaded");
}
