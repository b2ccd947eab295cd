// The whole road with the real programs: dcmsend to the DICOM receiver,
// edgehub dealing to its workers, pixscrub, the export watcher and the local
// cloud receiver, which stores what arrives. Every wait is bounded; the
// bounds only keep a broken program from hanging the test.
#include <algorithm>
#include <map>
#include <set>

#include "rawdicom.h"
#include "road_fixture.h"

namespace {

// Thirty cines sent in one association to three workers reach the cloud
// exactly once each, de-identified and blanked outside the crop rectangle
// in every frame, and nothing stays behind on the PC.
TEST_F(Road, ThirtyCinesThroughThreeWorkersArriveOnceEachScrubbed) {
  constexpr int kImages = 30, kWorkers = 3;
  startReceiver(script("* store " + store + "\n"));
  startRoad("1-" + std::to_string(kWorkers));

  const std::string in = tmp / "in";
  fs::create_directories(in);
  std::string files;
  std::set<std::string> sentUids;
  for (int i = 1; i <= kImages; ++i) {
    const std::string uid = "1.2.826.0.1.3680043.2.1143.78.3." + std::to_string(i);
    const std::string path = in + "/cine" + std::to_string(i) + ".dcm";
    ASSERT_TRUE(makeCine(path, uid));
    files += " " + q(path);
    sentUids.insert(uid);
  }
  ASSERT_TRUE(sendToRoad(files)) << getFile(tmp / "scp.err");

  // Supervisors' first pause (10 s), the young-file pauses of dealing and
  // export, the export pause (10 s): about a minute at most when all is well,
  // several under the sanitizers on a busy machine.
  const bool arrived = waitFor(300000, [&] {
    return storedFiles().size() >= static_cast<size_t>(kImages) && leftOnPc(kWorkers).empty();
  });
  std::set<std::string> left = leftOnPc(kWorkers);
  std::string leftText;
  for (const std::string &p : left) leftText += p + "\n";
  ASSERT_TRUE(arrived) << "stored " << storedFiles().size() << " of " << kImages << "; left on the PC:\n"
                       << leftText << hubArgsError();

  // One more export pause: a second upload of anything would show now.
  platform::sleepMs(11000);
  std::vector<std::string> stored = storedFiles();
  EXPECT_EQ(stored.size(), static_cast<size_t>(kImages));
  EXPECT_EQ(storedEvents(), static_cast<size_t>(kImages)) << "an image was uploaded more than once";

  std::set<std::string> uids;
  for (const std::string &path : stored) {
    SCOPED_TRACE(path);
    const std::string uid = attribute(path, "SOPInstanceUID");
    EXPECT_FALSE(uid.empty());
    uids.insert(uid);
    const std::string dump = dumpOf(path);
    EXPECT_EQ(dump.find("Doe^Jane"), std::string::npos);
    EXPECT_EQ(dump.find("PID1234567"), std::string::npos);
    EXPECT_EQ(attribute(path, "PatientName"), "ANONYMOUS");
    EXPECT_EQ(firstWrongSample(path), "");
  }
  EXPECT_EQ(uids.size(), static_cast<size_t>(kImages)) << "distinct SOP Instance UIDs among the stored files";
  // This mode keeps the original UIDs: each sent image is there.
  EXPECT_EQ(uids, sentUids);
  EXPECT_TRUE(leftOnPc(kWorkers).empty());
}

// The cloud refusing uploads, then down altogether: the processed file stays
// in the export directory and every failed upload counts in
// FileFailedCount.txt. Back up: it is uploaded once and leaves the PC.
// (The export stage of the anonymising mode asks the cloud for crop values
// of a file not yet processed, so the file takes the whole road and the
// receiver fails only the uploads at first.)
TEST_F(Road, ExportWaitsForTheCloudAndUploadsOnceWhenItIsBack) {
  const std::string uid = "1.2.826.0.1.3680043.2.1143.78.4.1";
  const std::string image = tmp / "sent.dcm";
  ASSERT_TRUE(makeCine(image, uid));
  auto failures = [&] { return atol(getFile(dataDir + "/" + datadir::kFileFailedCount).c_str()); };
  std::string failedAtEnd;
  {
    putFile(dataDir + "/" + datadir::kFileFailedCount, "0");
    startReceiver(script(uid + ".dcm close\n* store " + store + "\n"));
    startRoad("1-1");
    ASSERT_TRUE(sendToRoad(" " + q(image))) << getFile(tmp / "scp.err");

    // The count goes up during the upload, and the pass removes its staging
    // copy after it: only that copy may take a moment to go.
    auto onlyTheFile = [&] { return waitFor(20000, [&] { return tree(exportDir).size() == 1; }); };
    ASSERT_TRUE(waitFor(60000, [&] { return failures() >= 1; })) << hubArgsError();
    EXPECT_TRUE(onlyTheFile()) << tree(exportDir).size()
                               << " in the export directory: the file left it or a staging copy stayed";
    // Down altogether: every connection refused.
    writeScript("!COMMAND refuse\n");
    const long before = failures();
    ASSERT_TRUE(waitFor(30000, [&] { return failures() > before; })) << "a later pass did not count " << hubArgsError();
    EXPECT_TRUE(onlyTheFile()) << tree(exportDir).size()
                               << " in the export directory: the file left it or a staging copy stayed";
    EXPECT_TRUE(storedFiles().empty());
    EXPECT_TRUE(leftOnPc(1).size() == 1);

    // Back up.
    writeScript(script("* store " + store + "\n"));
    ASSERT_TRUE(waitFor(40000, [&] { return !storedFiles().empty() && tree(exportDir).empty(); }))
        << "the file did not leave: " << tree(exportDir).size() << " left " << hubArgsError();
    // One more export pass: a second upload would show now.
    platform::sleepMs(11000);
    failedAtEnd = getFile(dataDir + "/" + datadir::kFileFailedCount);
    stopRoad();
  }
  std::vector<std::string> stored = storedFiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], store + "/" + uid + ".dcm");
  EXPECT_EQ(storedEvents(), 1u) << "uploaded more than once";
  EXPECT_EQ(attribute(stored[0], "PatientName"), "ANONYMOUS");
  EXPECT_EQ(failedAtEnd, "0") << "a successful upload resets the count";
  EXPECT_TRUE(leftOnPc(1).empty());
}

// A value with line breaks prints dump lines of its own: a Patient's Name
// that forges the processed model mark, a Patient ID that forges a
// structured report's class. Neither spares the image de-identification or
// the crop: each is asked the crop query and arrives blanked outside the
// rectangle, burned-in strip included, without the patient's data.
TEST_F(Road, ForgedDumpLinesInAValueSpareNoImageTheScrub) {
  struct Case {
    std::string uid, keyword, value;
  };
  const std::vector<Case> cases = {
      {"1.2.826.0.1.3680043.2.1143.78.5.1", "PatientName",
       "Doe\r\n(0008,1090) LO [CALVIX SKYVAR] #  14, 1 ManufacturerModelName\r\n"},
      {"1.2.826.0.1.3680043.2.1143.78.5.2", "PatientID",
       "P7\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88] #  26, 1 SOPClassUID\n"},
  };
  constexpr int kStripRows = 4;
  startReceiver(script("* store " + store + "\n"));
  startRoad("1-1");
  std::string files;
  for (const Case &c : cases) {
    const std::string path = tmp / (c.keyword + ".dcm");
    ASSERT_TRUE(makeCine(path, c.uid, kStripRows));
    ASSERT_TRUE(setTextValue(path, c.keyword, c.value));
    files += " " + q(path);
  }
  ASSERT_TRUE(sendToRoad(files)) << getFile(tmp / "scp.err");
  ASSERT_TRUE(waitFor(90000, [&] { return storedFiles().size() >= cases.size() && leftOnPc(1).empty(); }))
      << "stored " << storedFiles().size() << hubArgsError();

  const std::vector<std::string> verbsSeen = verbs();
  EXPECT_GE(std::count(verbsSeen.begin(), verbsSeen.end(), "CROP"), static_cast<long>(cases.size()));
  size_t untrusted = 0;
  for (const std::string &text : logTexts()) untrusted += text.find("attribute dump not trusted") != std::string::npos;
  EXPECT_GE(untrusted, cases.size());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyword);
    const std::string path = store + "/" + c.uid + ".dcm";
    ASSERT_TRUE(fs::exists(path));
    const std::string dump = dumpOf(path);
    for (const char *original : {"Doe", "PID1234567", "19730415", "[P7", "\r"})
      EXPECT_EQ(dump.find(original), std::string::npos) << original << " in\n" << dump;
    EXPECT_EQ(attribute(path, "PatientName"), "ANONYMOUS");
    EXPECT_EQ(firstWrongSample(path), "");
  }
}

// An encapsulated PDF and a file whose sequences nest a thousand deep,
// received over DICOM beside an ordinary cine: the two stay in the
// quarantine, each named in a LOG after the reason, and nothing of them
// reaches the cloud; the cine arrives scrubbed.
TEST_F(Road, DocumentsAndNestingBombsStayInTheQuarantine) {
  const std::string cineUid = "1.2.826.0.1.3680043.2.1143.78.9.1";
  const std::string cine = tmp / "cine.dcm", pdf = tmp / "doc.pdf", document = tmp / "document.dcm",
                    bomb = tmp / "bomb.dcm";
  ASSERT_TRUE(makeCine(cine, cineUid, 4));
  putFile(pdf, "%PDF-1.1\n1 0 obj << /Title (Report of Doe^Jane, PID1234567) >> endobj\n%%EOF\n");
  ASSERT_EQ(sh("pdf2dcm -q +pn 'Doe^Jane' +pi PID1234567 " + q(pdf) + " " + q(document)), 0);
  // A thousand levels: deeper than the gateway lets a reader go, not so deep
  // that the sender's reader cannot send it.
  putFile(bomb, rawdicom::file(rawdicom::element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.6.1") +
                                   rawdicom::element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.78.9.2") +
                                   rawdicom::element(8, 0x60, "CS", "US") + rawdicom::element(0x10, 0x10, "PN", "Doe^Jane") +
                                   rawdicom::nestedSequences(1000, rawdicom::element(0x10, 0x20, "LO", "PID1234567"))));

  startReceiver(script("* store " + store + "\n"));
  startRoad("1-1");
  ASSERT_TRUE(sendToRoad(" " + q(document) + " " + q(bomb) + " " + q(cine))) << getFile(tmp / "scp.err");
  ASSERT_TRUE(waitFor(180000, [&] {
    return storedFiles().size() >= 1 && quarantined().size() >= 2 && leftOnPc(1).empty();
  })) << "stored " << storedFiles().size() << ", kept " << quarantined().size() << hubArgsError();
  // One more export pause: anything else on its way to the cloud shows now.
  platform::sleepMs(11000);

  const std::vector<std::string> stored = storedFiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], store + "/" + cineUid + ".dcm");
  const std::string dump = dumpOf(stored[0]);
  EXPECT_EQ(dump.find("Doe^Jane"), std::string::npos);
  EXPECT_EQ(dump.find("PID1234567"), std::string::npos);
  EXPECT_EQ(firstWrongSample(stored[0]), "");

  EXPECT_EQ(quarantined().size(), 2u);
  const std::vector<std::string> logs = logTexts();
  for (const char *reason : {"its sequences nest deeper than 128 levels",
                             "it holds an encapsulated document (0042,0011)"}) {
    SCOPED_TRACE(reason);
    const auto said = std::find_if(logs.begin(), logs.end(),
                                   [&](const std::string &t) { return t.find(reason) != std::string::npos; });
    ASSERT_NE(said, logs.end());
    EXPECT_NE(std::find_if(said, logs.end(),
                           [](const std::string &t) { return t.find("file kept in quarantine as") != std::string::npos; }),
              logs.end());
  }
  for (const std::string &text : logs) EXPECT_EQ(text.find("Doe^Jane"), std::string::npos) << text;
}

// The optimising mode with the real transcodr and its tools: a received
// cine reaches the cloud re-encoded (JPEG baseline, every frame, the same
// instance, marked as processed). A file older than 1800 seconds leaves the
// queue unprocessed, which the cloud is told, with "._UNP_" added to its
// name in the export directory; the export stage judges it by its own age
// too, so it arrives once under its UID, as it came, marked unprocessed.
TEST_F(Road, OptimisingModeReencodesAndPassesOldFilesUnprocessed) {
  const std::string freshUid = "1.2.826.0.1.3680043.2.1143.78.6.1", oldUid = "1.2.826.0.1.3680043.2.1143.78.6.2";
  startReceiver(script("* store " + store + "\n"));
  startRoad("2-1");

  // The old file as the receiver would have left it in the queue.
  const std::string old = tmp / "old.dcm", queued = queueDir + "/US." + oldUid;
  ASSERT_TRUE(makeCine(old, oldUid));
  fs::copy_file(old, queued);
  setAge(queued, 2000);
  const std::string fresh = tmp / "fresh.dcm";
  ASSERT_TRUE(makeCine(fresh, freshUid));
  ASSERT_TRUE(sendToRoad(" " + q(fresh))) << getFile(tmp / "scp.err");
  ASSERT_TRUE(waitFor(90000, [&] { return storedFiles().size() >= 2 && leftOnPc(1).empty(); }))
      << "stored " << storedFiles().size() << hubArgsError();

  const std::string reencoded = store + "/" + freshUid + ".dcm", passed = store + "/" + oldUid + ".dcm";
  ASSERT_TRUE(fs::exists(reencoded)) << hubArgsError();
  ASSERT_TRUE(fs::exists(passed)) << hubArgsError();
  EXPECT_NE(dumpOf(reencoded).find("(0002,0010) UI =JPEGBaseline"), std::string::npos) << dumpOf(reencoded);
  EXPECT_EQ(attribute(reencoded, "SOPInstanceUID"), freshUid);
  EXPECT_EQ(attribute(reencoded, "NumberOfFrames"), std::to_string(kFrames));
  EXPECT_EQ(attribute(reencoded, "0035,1010"), "1.2.840.10008.1.2.4.50");  // the consumer-format mark
  EXPECT_EQ(getFile(reencoded + ".header").find("._UNP_"), std::string::npos);
  EXPECT_EQ(attribute(passed, "SOPInstanceUID"), oldUid);
  EXPECT_NE(getFile(passed + ".header").find("|Export._UNP_|"), std::string::npos) << getFile(passed + ".header");
  EXPECT_NE(dumpOf(passed).find("(0002,0010) UI =LittleEndianExplicit"), std::string::npos);
  EXPECT_EQ(attribute(passed, "0035,1010"), "");
  EXPECT_EQ(storedEvents(), 2u);
  size_t tooOld = 0;
  for (const std::string &text : logTexts())
    tooOld += text.find("File date too far behind - passing unprocessed to Zorvik") != std::string::npos;
  EXPECT_GE(tooOld, 1u);
}

}  // namespace
