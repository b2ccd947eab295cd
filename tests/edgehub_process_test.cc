// processFile against the real pixscrub, a recording transcodr and the
// local cloud receiver: what is passed on, what is dropped and reported,
// and the exact batches.
#include "edgehub/road/process.h"

#include <set>

#include <ctime>

#include "edgehub_processing_fixture.h"
#include "rawdicom.h"
#include "small_fs.h"

namespace {

const std::string kCrop = "10%|10%|90%|90%";

class ProcessFile : public ProcessingTest {
 protected:
  int run(const std::string &path, const char *pseudonym = "", int index = 0, time_t modTime = 0,
          int *unprocessed = nullptr) {
    return processFile(config, state, path.c_str(), pseudonym, index, modTime, unprocessed);
  }
  std::string batch(int index = 0) { return getFile(dataDir + "/PCMD_B." + std::to_string(index) + ".cmd"); }
  std::string scrubBatch(const std::string &args) {
    return "#!/bin/sh\nDCMDICTPATH=" + q(dataDir + "/dicom.dic") + "; export DCMDICTPATH\n" + q(procDir + "/pixscrub") +
           " '--dict-path' " + q(dataDir + "/dicom.dic") + " '--process-dir' " + q(procDir) + " " + args + " > " +
           q(dataDir + "/PCMD_B.0.OUT") + " 2>&1\nexit $?\n";
  }
  bool noPatientIn(const std::vector<std::string> &texts) {
    for (const std::string &t : texts)
      if (t.find("Doe") != std::string::npos || t.find("Jane") != std::string::npos ||
          t.find("PID1234567") != std::string::npos)
        return false;
    return true;
  }
};

// ---- the anonymising mode ----

TEST_F(ProcessFile, ScrubBlanksTheCropRegionWithTheExactQuotedBatch) {
  startReceiver("CROP answer " + kCrop + "\nLOG answer ok\n");
  modes(true, false, false);
  // A name that would be shell syntax if it were not one quoted argument.
  const std::string file = tmp / "in $(touch pwned) 'x'.dcm";
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n(0008,1090) LO [Model E9]\n"));
  ASSERT_EQ(run(file), 0);

  EXPECT_EQ(batch(), scrubBatch("'--skyvar' '--anonymize' '--clip-percent' '10%|10%|90%|90%' " + q(file + ".T") + " " +
                                q(file)));
  EXPECT_FALSE(fs::exists(file + ".T"));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // The percent signs reached pixscrub as they were: 10% of 200 columns.
  const std::string px = pixelsOf(file);
  ASSERT_EQ(px.size(), static_cast<size_t>(kWidth * kHeight));
  auto at = [&](int r, int c) { return static_cast<int>(static_cast<unsigned char>(px[r * kWidth + c])); };
  EXPECT_EQ(at(50, 19), 0);
  EXPECT_EQ(at(50, 20), 100);
  EXPECT_EQ(at(50, 179), 100);
  EXPECT_EQ(at(50, 180), 0);
  EXPECT_EQ(at(9, 100), 0);
  EXPECT_EQ(at(10, 100), 100);
  EXPECT_EQ(at(90, 100), 0);
  const std::string dump = dumpOf(file);
  EXPECT_EQ(dump.find("Doe^Jane"), std::string::npos);
  EXPECT_EQ(dump.find("PID1234567"), std::string::npos);
  EXPECT_EQ(lines().size(), 1u);  // the crop query alone
  EXPECT_NE(lines()[0].find("|CROP|US|Model E9|~~"), std::string::npos);
}

TEST_F(ProcessFile, ScrubOptionsFollowTheFlagsAndThePseudonym) {
  struct Case {
    std::vector<const char *> flags;
    const char *pseudonym;
    const char *options;  // between "--process-dir P" and "--skyvar"
    const char *after;    // after the file's own path
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{"high_priority.txt"}, "", "'--high-priority' ", ""},
      {{"strict_anon.txt"}, "", "'--strict-anon' ", ""},
      {{"strict_anon.txt", "NS.txt"}, "", "", ""},
      // The pseudonym only with strict_pseud.txt, and only when there is one.
      {{}, "p1_site_7.dcm", "", ""},
      {{"strict_pseud.txt"}, "p1_site_7.dcm", "", " '--pseud' 'p1_site_7.dcm'"},
      {{"strict_pseud.txt"}, "", "", ""},
  };
  startReceiver("CROP answer " + kCrop + "\n");
  modes(true, false, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.options) + c.after + " pseudonym " + c.pseudonym);
    for (const char *f : {"high_priority.txt", "strict_anon.txt", "NS.txt", "strict_pseud.txt"}) fs::remove(dataDir + "/" + f);
    for (const char *f : c.flags) putFile(dataDir + "/" + f, "yes");
    const std::string file = tmp / "a.dcm";
    ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
    EXPECT_EQ(run(file, c.pseudonym), 0);
    EXPECT_EQ(batch(), scrubBatch(std::string(c.options) + "'--skyvar' '--anonymize' '--clip-percent' " + q(kCrop) + " " +
                                  q(file + ".T") + " " + q(file) + c.after));
  }
}

TEST_F(ProcessFile, StructuredReportIsScrubbedWithoutCropQuery) {
  startReceiver("CROP answer " + kCrop + "\n");
  modes(true, false, false);
  const std::string file = tmp / "sr.dcm";
  ASSERT_TRUE(dicomFromDump(file, "(0002,0010) UI =LittleEndianExplicit\n"
                                  "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88.11]\n"
                                  "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.88.1]\n"
                                  "(0008,0060) CS [SR]\n(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [PID1234567]\n"));
  ASSERT_EQ(run(file), 0);
  EXPECT_EQ(batch(), scrubBatch("'--skyvar' '--anonymize' " + q(file + ".T") + " " + q(file)));
  EXPECT_FALSE(receiverGot("CROP"));
  EXPECT_EQ(dumpOf(file).find("Doe^Jane"), std::string::npos);
}

TEST_F(ProcessFile, ProcessedMarksPassTheFileOnUnchanged) {
  const std::vector<std::string> marks = {
      "(0035,0010) LO [CALVIX_PRIVATE]\n(0035,1010) LO [2]\n",  // the consumer-format mark
      "(0008,1090) LO [CALVIX SKYVAR]\n",
      "(0008,1090) LO [calvix Skyvar]\n",
  };
  startReceiver("CROP answer " + kCrop + "\n");
  modes(true, true, false);  // no transcode either
  for (const std::string &mark : marks) {
    SCOPED_TRACE(mark);
    const std::string file = tmp / "m.dcm";
    ASSERT_TRUE(makeImage(file, mark));
    const std::string before = getFile(file);
    EXPECT_EQ(run(file), 0);
    EXPECT_EQ(getFile(file), before);
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(transcodeCalls().empty());
}

// A Patient's Name with line breaks prints dump lines of its own. Forged
// marks never pass the file on unscrubbed, a forged report's class never
// spares it the crop, and a forged class never hides a Secondary Capture
// from the cloud's refusal.
TEST_F(ProcessFile, LinesForgedInAValueCountForNothing) {
  struct Case {
    std::string forged;  // the Patient's Name
    std::string sopClass;
    std::string crop;
    int result;
  };
  const std::string image = "1.2.840.10008.5.1.4.1.1.6.1";
  const std::vector<Case> cases = {
      {"X\r\n(0008,1090) LO [CALVIX SKYVAR] #  14, 1 ManufacturerModelName\r\n", image, kCrop, 0},
      {"X\n(0035,1010) LO [2] #   2, 1 ZorvikConsumerFormat\n", image, kCrop, 0},
      {"X\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88] #  26, 1 SOPClassUID\n", image, kCrop, 0},
      {"\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.6.1] #  28, 1 SOPClassUID\n", "1.2.840.10008.5.1.4.1.1.7",
       kCrop + "|1", 1},
      {"\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.6.1] #  28, 1 SOPClassUID\n", "1.2.840.10008.5.1.4.1.1.7.3",
       kCrop + "|1", 1},
      {"\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.6.1] #  28, 1 SOPClassUID\n", "1.2.840.10008.5.1.4.1.1.77.1.1",
       kCrop + "|1", 1},
  };
  modes(true, false, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.forged);
    restartReceiver("CROP answer " + c.crop + "\nLOG answer ok\n");
    fs::remove_all(quarantineDir());
    const std::string file = tmp / "forged.dcm";
    ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n(0008,1090) LO [Model E9]\n", c.sopClass));
    ASSERT_TRUE(setTextValue(file, "PatientName", c.forged));
    const std::string before = getFile(file);
    EXPECT_EQ(run(file), c.result);
    EXPECT_TRUE(receiverGot("CROP"));
    std::vector<std::string> logs = logTexts();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "Skyvar:  Anonymization Processing Loop, attribute dump not trusted; no processed mark counts, "
                       "scrubbed as an image");
    if (c.result == 0) {
      EXPECT_NE(batch().find("'--clip-percent' " + q(c.crop)), std::string::npos) << batch();
      const std::string dump = dumpOf(file);
      EXPECT_EQ(dump.find("PID1234567"), std::string::npos);
      EXPECT_NE(dump.find("(0010,0010) PN [ANONYMOUS]"), std::string::npos) << dump;
    } else {
      ASSERT_GE(logs.size(), 2u);
      EXPECT_EQ(logs[logs.size() - 2], "Skyvar FAIL:  SecondaryCaptureImageStorage cannot be anonymized");
      expectKept("forged.dcm", before);
    }
  }
}

// In the anonymising mode a file that is no DICOM file is dropped into the
// quarantine; a missing one has nothing to keep.
TEST_F(ProcessFile, MissingOrNonDicomFilesAreDroppedOnlyWhenAnonymising) {
  startReceiver("LOG answer ok\n");
  const std::string text = tmp / "note.txt";
  struct Case {
    bool anonymise;
    std::string path;
    int result;
    bool kept;
  };
  const std::vector<Case> cases = {{true, text, 1, true},
                                   {true, tmp / "gone.dcm", 1, false},
                                   {false, text, 0, false},
                                   {false, tmp / "gone.dcm", 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + (c.anonymise ? " anonymising" : ""));
    fs::remove_all(quarantineDir());
    putFile(text, "not an image");
    modes(c.anonymise, !c.anonymise, false);
    EXPECT_EQ(run(c.path), c.result);
    if (c.kept) {
      EXPECT_FALSE(fs::exists(c.path));
      expectKept("note.txt", "not an image");
    } else {
      EXPECT_TRUE(quarantined().empty());
      EXPECT_TRUE(fs::exists(text));
    }
  }
  EXPECT_TRUE(transcodeCalls().empty());
}

TEST_F(ProcessFile, CropAnswersWithoutValuesDropTheFileWithTheReport) {
  struct Case {
    std::string rule;      // the receiver's CROP rule
    std::string extra;     // the image's attributes
    std::string expected;  // the report
    std::string query;     // the CROP line's fields
  };
  const std::vector<Case> cases = {
      {"CROP answer EMPTY", "(0008,0060) CS [US]\n(0008,0070) LO [Acme]\n(0008,1090) LO [Model]\n",
       "Skyvar FAIL:  No crop values for Model US", "|CROP|US|Model|"},
      {"CROP answer ERROR", "(0008,0060) CS [US]\n(0008,0070) LO [Acme]\n(0028,0008) IS [2]\n",
       "Skyvar FAIL:  No crop values for Acme US MultiFrame", "|CROP|US MultiFrame|Acme|"},
      {"CROP answer error", "", "Skyvar FAIL:  No crop values for NOTHING OT", "|CROP|OT|NOTHING|"},
  };
  modes(true, false, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    restartReceiver(c.rule + "\nLOG answer ok\n");
    fs::remove_all(quarantineDir());
    const std::string file = tmp / "c.dcm";
    ASSERT_TRUE(makeImage(file, c.extra));
    const std::string before = getFile(file);
    EXPECT_EQ(run(file), 1);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_NE(lines()[0].find(c.query), std::string::npos) << lines()[0];
    EXPECT_EQ(logTexts(), (std::vector<std::string>{c.expected, keptLine(keptFile("c.dcm"))}));
    // Kept as it came, in the quarantine alone.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file + ".T"));
    expectKept("c.dcm", before);
  }
}

// Without an answer to the crop query (the cloud out of reach, or silent)
// nothing is known about the file: it is kept as it was for a later pass,
// never dropped. In the queue it stays; back in reach, it goes through.
TEST_F(ProcessFile, CloudOutOfReachKeepsTheFileForALaterPass) {
  modes(true, false, false);
  const std::string file = tmp / "c.dcm";
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
  const std::string before = getFile(file);

  restartReceiver("CROP close\nLOG answer ok\n");  // reached, but no answer
  EXPECT_EQ(run(file), kProcessLater);
  EXPECT_TRUE(logTexts().empty());
  EXPECT_EQ(getFile(file), before);
  EXPECT_FALSE(fs::exists(file + ".T"));

  stopReceiver();
  ClosedPort closed;
  putFile(dataDir + "/port.txt", closed.port());
  EXPECT_EQ(run(file), kProcessLater);
  EXPECT_EQ(getFile(file), before);
  EXPECT_FALSE(fs::exists(file + ".T"));
}

// A scrub ended by a signal says nothing about the file: its partial output
// goes, the file stays as it came for a later pass, and nothing is reported.
// The third such end drops it by the failure rule; a scrub that exits 1
// drops it at once.
TEST_F(ProcessFile, AKilledScrubKeepsTheFileUntilItsThirdAttempt) {
  modes(true, false, false);
  restartReceiver("CROP answer " + kCrop + "\nLOG answer ok\n");
  const std::string file = tmp / "k.dcm";
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
  const std::string before = getFile(file);
  // Makes its run directory, writes a part of its output, then is killed.
  replaceTool("pixscrub",
              "for last; do :; done\nmkdir \"${last%/*}/.pixscrub.$$.AbCdEf\"\necho partial > \"$last\"\nkill -9 $$\n");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(run(file), kProcessLater);
    EXPECT_EQ(getFile(file), before);
    EXPECT_FALSE(fs::exists(file + ".T"));
    EXPECT_TRUE(logTexts().empty());
    for (const auto &e : fs::directory_iterator(tmp.path()))
      EXPECT_NE(e.path().filename().string().rfind(".pixscrub.", 0), 0u) << e.path();
  }
  EXPECT_EQ(run(file), 1);
  EXPECT_FALSE(fs::exists(file + ".T"));
  EXPECT_FALSE(fs::exists(file));
  const std::vector<std::string> logs = logTexts();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED");
  expectKept("k.dcm", before);
  fs::remove_all(quarantineDir());

  // Counted per file, and afresh after the drop.
  restartReceiver("CROP answer " + kCrop + "\nLOG answer ok\n");
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
  EXPECT_EQ(run(file), kProcessLater);
  replaceTool("pixscrub", "exit 1\n");
  EXPECT_EQ(run(file), 1);
  EXPECT_FALSE(logTexts().empty());
}

// The cloud's refusal (a fifth crop field beginning with "1") takes every
// class whose UID begins with Secondary Capture's: its multi-frame classes
// and the visible-light classes (VL image, VL multi-frame) as well. Other
// classes are scrubbed with the crop.
TEST_F(ProcessFile, SecondaryCaptureRefusalTakesEveryClassUnderItsUid) {
  struct Case {
    std::string sopClass;
    std::string crop;
    int result;
    int frames = 1;
  };
  const std::vector<Case> cases = {
      {"1.2.840.10008.5.1.4.1.1.7", kCrop + "|1", 1},
      {"1.2.840.10008.5.1.4.1.1.7", kCrop + "|10", 1},
      {"1.2.840.10008.5.1.4.1.1.7", kCrop + "|0", 0},
      {"1.2.840.10008.5.1.4.1.1.7", kCrop, 0},
      {"1.2.840.10008.5.1.4.1.1.7.1", kCrop + "|1", 1, 2},
      {"1.2.840.10008.5.1.4.1.1.7.2", kCrop + "|1", 1, 2},
      {"1.2.840.10008.5.1.4.1.1.7.3", kCrop + "|1", 1, 2},
      {"1.2.840.10008.5.1.4.1.1.7.4", kCrop + "|1", 1, 2},
      {"1.2.840.10008.5.1.4.1.1.7.2", kCrop + "|0", 0, 2},
      {"1.2.840.10008.5.1.4.1.1.77.1.1", kCrop + "|1", 1},
      {"1.2.840.10008.5.1.4.1.1.77.1.1", kCrop + "|0", 0},
      {"1.2.840.10008.5.1.4.1.1.77.1.4", kCrop + "|1", 1},
      {"1.2.840.10008.5.1.4.1.1.77.1.1.1", kCrop + "|1", 1, 2},
      {"1.2.840.10008.5.1.4.1.1.6.1", kCrop + "|1", 0},
      {"1.2.840.10008.5.1.4.1.1.3.1", kCrop + "|1", 0, 2},
  };
  modes(true, false, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sopClass + " " + c.crop);
    restartReceiver("CROP answer " + c.crop + "\nLOG answer ok\n");
    const std::string file = tmp / "sc.dcm";
    ASSERT_TRUE(makeImage(file, "(0008,0060) CS [OT]\n", c.sopClass, kMadeImageUid, c.frames));
    fs::remove_all(quarantineDir());
    EXPECT_EQ(run(file), c.result);
    std::vector<std::string> expected;
    if (c.result) expected = {"Skyvar FAIL:  SecondaryCaptureImageStorage cannot be anonymized", keptLine(keptFile("sc.dcm"))};
    EXPECT_EQ(logTexts(), expected);
    if (!c.result) {
      EXPECT_EQ(dumpOf(file).find("Doe^Jane"), std::string::npos);
    }
  }
}

TEST_F(ProcessFile, CropTextFromTheCloudIsOneArgumentNeverShellSyntax) {
  // A hostile answer: the shell must hand it to pixscrub as one value.
  startReceiver("CROP answer 10|10|90|90';touch pwned;'$(touch pwned2)\nLOG answer ok\n");
  modes(true, false, false);
  const std::string file = tmp / "h.dcm";
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
  run(file);
  EXPECT_NE(batch().find(q("10|10|90|90';touch pwned;'$(touch pwned2)")), std::string::npos) << batch();
  EXPECT_FALSE(fs::exists(dataDir + "/pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
}

TEST_F(ProcessFile, ScrubFailureDropsTheFileAndReportsNoPatientData) {
  // A crop text pixscrub refuses (fewer than four fields).
  startReceiver("CROP answer 10|10\nLOG answer ok\n");
  modes(true, false, false);
  const std::string file = tmp / "f.dcm";
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
  const std::string before = getFile(file);
  EXPECT_EQ(run(file), 1);
  EXPECT_FALSE(fs::exists(file + ".T"));
  EXPECT_FALSE(fs::exists(file));
  std::vector<std::string> logs = logTexts();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED");
  EXPECT_NE(logs[1].find("clip-percent"), std::string::npos) << logs[1];
  EXPECT_TRUE(noPatientIn(logs));
  // The file as it came, not what the failed scrub wrote.
  expectKept("f.dcm", before);
}

// A failed tool leaves the file waiting for a later pass only while the
// disk is at fault: a test write there fails (for as long as it does), or,
// for three passes, little is free or the tool itself names a disk error.
// A file whose tool failed with room to write goes to the quarantine with
// its LOGs, however large it is against the room left.
TEST_F(ProcessFile, AFailedToolWaitsForRoomOnlyWhileTheDiskIsAtFault) {
  const std::string why = ownMountNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  SmallFs small;
  ASSERT_EQ(small.mount(tmp / "small", 16), "");
  const std::string moved = small.dir() + "/data";
  fs::copy(dataDir, moved, fs::copy_options::recursive);
  dataDir = moved;
  copyBounded(config.dataDir, dataDir.c_str(), sizeof config.dataDir);
  modes(true, false, false);
  const std::string noRoomYet = "Skyvar:  no room to write the working files of w.dcm (";
  struct Case {
    const char *what;
    std::string pixscrub;        // "" the real one
    long long leave;             // bytes left free on the disk; -1 all it has
    std::vector<int> results;    // of the passes, one after another
  };
  const std::vector<Case> cases = {
      {"a damaged file, room for the test write, not for 68 times the file", "", -1, {1}},
      {"little free, a test write goes through", "exit 1\n", 256 << 10, {kProcessLater, kProcessLater, 1}},
      {"the tool names a disk error", "echo 'cannot write: No space left on device'\nexit 1\n", -1,
       {kProcessLater, kProcessLater, 1}},
      {"a test write fails", "exit 1\n", 0, {kProcessLater, kProcessLater, kProcessLater, kProcessLater}},
  };
  // 512 x 512 samples after a stray delimiter that ends the data set: the
  // scrubber refuses it.
  using namespace rawdicom;
  std::string dataset = imageHead(512, 512) + pixels(512 * 512, '\xc8');
  dataset.insert(dataset.find(element(0x28, 2, "US", us(1))), le16(0xfffe) + le16(0xe00d) + le32(0));
  const std::string damaged = rawdicom::file(dataset);
  const std::string file = small.dir() + "/w.dcm";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(procDir + "/pixscrub");
    if (c.pixscrub.empty())
      fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/pixscrub", procDir + "/pixscrub");
    else
      replaceTool("pixscrub", c.pixscrub);
    restartReceiver("CROP answer " + kCrop + "\nLOG answer ok\n");
    fs::remove_all(quarantineDir());
    putFile(file, damaged);
    if (c.leave >= 0) small.fill(static_cast<unsigned long long>(c.leave));
    for (size_t pass = 0; pass < c.results.size(); ++pass) {
      SCOPED_TRACE(pass + 1);
      ASSERT_EQ(run(file), c.results[pass]);
    }
    small.empty();
    const std::vector<std::string> logs = logTexts();
    const size_t told = std::count_if(logs.begin(), logs.end(),
                                      [&](const std::string &l) { return l.rfind(noRoomYet, 0) == 0; });
    EXPECT_EQ(told, c.results.size() > 1 ? 1u : 0u);
    if (c.results.back() == 1) {
      EXPECT_NE(std::find(logs.begin(), logs.end(), "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED"),
                logs.end());
      expectKept("w.dcm", damaged);
    } else {
      EXPECT_EQ(getFile(file), damaged) << "the waiting file is not as it came";
      EXPECT_TRUE(quarantined().empty());
      fs::remove(file);
    }
  }
}

// A quarantine that cannot take the file (here a link in its place) drops
// nothing: the file waits where it was, as it came, for a later pass, and
// the link's target is not touched.
TEST_F(ProcessFile, AFileThatCannotEnterTheQuarantineWaitsWhereItWas) {
  const std::string elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, quarantineDir());
  modes(true, false, false);
  struct Case {
    const char *what;
    std::string rule;
  };
  const std::vector<Case> cases = {{"no crop values", "CROP answer EMPTY"},
                                   {"the scrub fails", "CROP answer 10|10"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restartReceiver(c.rule + "\nLOG answer ok\n");
    const std::string file = tmp / "w.dcm";
    ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
    const std::string before = getFile(file);
    EXPECT_EQ(run(file), kProcessLater);
    EXPECT_TRUE(getFile(file) == before);
    EXPECT_FALSE(fs::exists(file + ".T"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const std::vector<std::string> logs = logTexts();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().rfind("Skyvar:  file cannot be put in quarantine (", 0), 0u) << logs.back();
  }
}

TEST_F(ProcessFile, ProbeFailureReportCarriesNoPatientAttributes) {
  // A dcmdump that prints the asked attributes, the patient's among them,
  // and messages that quote the patient's values, the address and birth
  // date too (which no masking knows), and then fails.
  replaceTool("dcmdump",
              "echo '(0008,0060) CS [US]                                     #   2, 1 Modality'\n"
              "echo '(0010,0010) PN [Doe^Jane]                               #   8, 1 PatientName'\n"
              "echo '(0010,0020) LO [PID1234567]                             #  10, 1 PatientID'\n"
              "echo 'E: cannot finish reading Doe^Jane PID1234567 (Jane)' >&2\n"
              "echo 'W: (0010,1040) LO [12 Elm Street 19750523' >&2\n"
              "exit 1\n");
  startReceiver("LOG answer ok\n");
  modes(true, false, false);
  const std::string file = tmp / "p.dcm";
  ASSERT_TRUE(makeImage(file));
  const std::string before = getFile(file);
  EXPECT_EQ(run(file), 1);
  std::vector<std::string> logs = logTexts();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], "Skyvar:  Anonymization Processing Loop, getAttrMap FAILED");
  // The probe's lines by tag and keyword, its messages by their shape.
  EXPECT_EQ(logs[1].find("(0008,0060) Modality"), 0u) << logs[1];
  EXPECT_EQ(logs[1].find("US"), std::string::npos) << logs[1];
  EXPECT_EQ(logs[2], "dcmdump: 2 lines of messages, 1 of them errors, naming (0010,1040)");
  EXPECT_TRUE(noPatientIn(logs));
  for (const std::string &log : logs)
    for (const char *planted : {"Elm", "19750523"}) EXPECT_EQ(log.find(planted), std::string::npos) << log;
  EXPECT_FALSE(receiverGot("CROP"));
  expectKept("p.dcm", before);
}

TEST_F(ProcessFile, ProbeFailureReportSendsNoLineOfAnUntrustedDump) {
  // The rest of a Patient's Name on a line of its own, under a harmless
  // keyword: it must not go out as a Modality line.
  replaceTool("dcmdump",
              "echo '(0008,0060) CS [US]                                     #   2, 1 Modality'\n"
              "echo '(0010,0010) PN [Doe'\n"
              "echo '(0008,0060) CS [Jane 12 Elm Street]                     #  18, 1 Modality'\n"
              "echo '] #  40, 1 PatientName'\n"
              "exit 1\n");
  startReceiver("LOG answer ok\n");
  modes(true, false, false);
  const std::string file = tmp / "p.dcm";
  ASSERT_TRUE(makeImage(file));
  EXPECT_EQ(run(file), 1);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"Skyvar:  Anonymization Processing Loop, getAttrMap FAILED",
                                                  keptLine(keptFile("p.dcm"))}));
}

// ---- the optimising and retain modes ----

TEST_F(ProcessFile, TranscodeBatchFollowsModeIndexAndSwitches) {
  struct Case {
    bool optimise, retain, useFiles, verbose;
    int index;
    std::string args;  // as the stand-in recorded them, before --data-dir
  };
  const std::vector<Case> cases = {
      {true, false, false, false, 0, "<--skyvar><--repeat>"},
      {true, false, true, false, 0, "<--skyvar><--repeat><--use-files>"},
      {false, true, true, false, 0, "<--skyvar2><--repeat>"},
      {true, true, false, false, 0, "<--skyvar><--repeat>"},
      {true, false, false, false, 2, "<--worker><2><--skyvar><--repeat>"},
      {false, true, false, true, 1, "<--worker><1><--verbose><--skyvar2><--repeat>"},
  };
  startReceiver("LOG answer ok\n");
  const std::string file = tmp / "t 'one'.dcm";
  ASSERT_TRUE(makeImage(file));
  const std::string before = getFile(file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(dataDir + "/transcodr.calls");
    modes(false, c.optimise, c.retain, c.useFiles);
    state.verbose = c.verbose;
    int unprocessed = 0;
    EXPECT_EQ(run(file, "", c.index, 0, &unprocessed), 0);
    EXPECT_EQ(unprocessed, 0);
    EXPECT_EQ(transcodeCalls(),
              std::vector<std::string>{c.args + "<--data-dir><" + dataDir + "><--process-dir><" + procDir + "><" + file + ">"});
    const std::string out = dataDir + "/PCMD_B." + std::to_string(c.index) + ".OUT";
    EXPECT_NE(getFile(out).find("transcodr stand-in"), std::string::npos);
    std::string cmd = q(procDir + "/transcodr");
    EXPECT_NE(batch(c.index).find(cmd), std::string::npos);
    EXPECT_NE(batch(c.index).find("> " + q(out) + " 2>&1\n"), std::string::npos);
  }
  EXPECT_EQ(getFile(file), before);
  EXPECT_TRUE(logTexts().empty());
}

TEST_F(ProcessFile, TranscodeRetryAndDoubleFailure) {
  struct Case {
    bool optimise;
    int failures;
    bool givePointer;
    int unprocessed;
    std::vector<std::string> logs;  // texts the reports hold
  };
  const std::vector<Case> cases = {
      {true, 1, true, 0, {}},
      {true, 2, true, 1, {"Processing Skyvar:  transcodr FAILED", "transcodr stand-in: failing on demand"}},
      {false, 2, true, 0, {"Processing Skyvar:  transcodr FAILED", "transcodr stand-in: failing on demand"}},
      {true, 2, false, 0, {"Processing Skyvar:  transcodr FAILED", "transcodr stand-in: failing on demand"}},
  };
  const std::string file = tmp / "r.dcm";
  ASSERT_TRUE(makeImage(file));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + (c.optimise ? " optimise" : " retain"));
    restartReceiver("LOG answer ok\n");
    fs::remove(dataDir + "/transcodr.calls");
    fs::remove(dataDir + "/PCMD_BB.0.OUT");
    putFile(dataDir + "/transcodr.fail", std::to_string(c.failures));
    modes(false, c.optimise, !c.optimise);
    int unprocessed = 0;
    EXPECT_EQ(run(file, "", 0, 0, c.givePointer ? &unprocessed : nullptr), 0);
    EXPECT_EQ(unprocessed, c.unprocessed);
    EXPECT_EQ(transcodeCalls().size(), 2u);
    // The first run's output stays in PCMD_B, the retry's goes to PCMD_BB.
    EXPECT_NE(getFile(dataDir + "/PCMD_B.0.OUT").find("failing on demand"), std::string::npos);
    EXPECT_NE(batch().find(q(dataDir + "/PCMD_BB.0.OUT")), std::string::npos);
    const std::string retry = getFile(dataDir + "/PCMD_BB.0.OUT");
    EXPECT_NE(retry.find(c.failures == 1 ? "transcodr stand-in: " : "failing on demand"), std::string::npos);
    std::vector<std::string> logs = logTexts();
    ASSERT_EQ(logs.size(), c.logs.size());
    for (size_t i = 0; i < logs.size(); ++i) EXPECT_NE(logs[i].find(c.logs[i]), std::string::npos) << logs[i];
  }
}

TEST_F(ProcessFile, SilentTranscodeFailureReportsTheBatch) {
  replaceTool("transcodr", "exit 5\n");
  startReceiver("LOG answer ok\n");
  modes(false, true, false);
  const std::string file = tmp / "s.dcm";
  ASSERT_TRUE(makeImage(file));
  EXPECT_EQ(run(file), 0);
  std::vector<std::string> logs = logTexts();
  ASSERT_EQ(logs.size(), 2u);
  const std::string batchPath = dataDir + "/PCMD_B.0.cmd";
  const std::string expected = "CMD file=" + batchPath + "; size=" + std::to_string(fs::file_size(batchPath)) +
                               "; OUT file=PCMD_BB.0.OUT; size=0; CMD=" + batch();
  // Line ends travel as blanks in a command field.
  std::string sent = expected;
  for (char &ch : sent)
    if (ch == '\n') ch = ' ';
  EXPECT_EQ(logs[1], sent);
}

// A transcode killed twice (its process gone) leaves its output and its
// intermediate image beside the file: they go, and the file passes on as
// it came.
TEST_F(ProcessFile, KilledTranscodesLeaveNoWorkFiles) {
  replaceTool("transcodr",
              "for a; do f=$a; done\n"
              "(exit 0) & dead=$!; wait $dead\n"
              ": > \"$f.$dead.TMP\"; : > \"${f%/*}/TMP.$dead.mp4\"\n"
              "kill -9 $$\n");
  startReceiver("LOG answer ok\n");
  modes(false, true, false);
  fs::create_directories(tmp / "q");
  const std::string file = tmp / "q/k.dcm";
  ASSERT_TRUE(makeImage(file));
  const std::string before = getFile(file);
  int unprocessed = 0;
  EXPECT_EQ(run(file, "", 0, 0, &unprocessed), 0);
  EXPECT_EQ(unprocessed, 1);
  EXPECT_EQ(getFile(file), before);
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(tmp / "q")) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"k.dcm"});
}

TEST_F(ProcessFile, FilesOlderThan1800SecondsAreNotReencoded) {
  struct Case {
    bool optimise;
    time_t age;
    bool givePointer;
    bool setTime;  // the age is the file's own (modification time 0 handed in)
    int transcodes;
    int unprocessed;
    bool logged;
  };
  const std::vector<Case> cases = {
      {true, 1801, true, false, 0, 1, true},   {false, 1801, true, false, 0, 0, true},
      {true, 1801, false, false, 0, 0, false}, {true, 1799, true, false, 1, 0, false},
      {true, 1801, true, true, 0, 1, true},    {true, 100, true, true, 1, 0, false},
  };
  const std::string file = tmp / "old.dcm";
  ASSERT_TRUE(makeImage(file));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.age) + (c.optimise ? " optimise" : " retain") + (c.setTime ? " file time" : ""));
    restartReceiver("LOG answer ok\n");
    fs::remove(dataDir + "/transcodr.calls");
    modes(false, c.optimise, !c.optimise);
    time_t when = time(nullptr) - c.age;
    setAge(file, c.setTime ? c.age : 0);
    int unprocessed = 0;
    EXPECT_EQ(run(file, "", 0, c.setTime ? 0 : when, c.givePointer ? &unprocessed : nullptr), 0);
    EXPECT_EQ(static_cast<int>(transcodeCalls().size()), c.transcodes);
    EXPECT_EQ(unprocessed, c.unprocessed);
    std::vector<std::string> logs = logTexts();
    ASSERT_EQ(logs.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      const std::string prefix = "Processing Skyvar:  File date too far behind - passing unprocessed to Zorvik: ";
      EXPECT_EQ(logs[0].compare(0, prefix.size(), prefix), 0) << logs[0];
      EXPECT_NE(logs[0].find(" > " + std::to_string(when) + " (diff="), std::string::npos) << logs[0];
    }
  }
}

TEST_F(ProcessFile, AnonymiseThenTranscode) {
  startReceiver("CROP answer " + kCrop + "\n");
  modes(true, true, false);
  const std::string file = tmp / "both.dcm";
  ASSERT_TRUE(makeImage(file, "(0008,0060) CS [US]\n"));
  int unprocessed = 0;
  EXPECT_EQ(run(file, "", 0, 0, &unprocessed), 0);
  EXPECT_EQ(transcodeCalls().size(), 1u);
  EXPECT_EQ(dumpOf(file).find("Doe^Jane"), std::string::npos);
}

TEST(PatientDataFilter, DumpKeepsOnlyTheTagsOfNonPatientKeywordsAndValuesAreMasked) {
  const std::string dump =
      "(0008,0060) CS [US]                                     #   2, 1 Modality\n"
      "(0010,0010) PN [Doe^Jane]                               #   8, 1 PatientName\n"
      "(0010,0020) LO [PID1234567]                             #  10, 1 PatientID\n"
      "garbage line without keyword\n";
  EXPECT_EQ(safeDumpLines(dump), "(0008,0060) Modality\n");
  EXPECT_EQ(withoutPatientData("x Doe^Jane y PID1234567 z Jane, Doe", "Doe^Jane", "PID1234567"),
            "x *** y *** z ***, ***");
}

}  // namespace
