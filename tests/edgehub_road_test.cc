// The whole road with the real programs: dcmsend to the DICOM receiver,
// edgehub dealing to its workers, pixscrub, the export watcher and the local
// cloud receiver, which stores what arrives. Every wait is bounded; the
// bounds only keep a broken program from hanging the test.
#include <algorithm>
#include <map>
#include <set>

#include "edgehub_processing_fixture.h"

namespace {

constexpr int kCols = 64, kRows = 48, kFrames = 3;
// The crop answer keeps columns 8..54 and rows 8..38.
constexpr const char *kCrop = "8|8|55|39";
constexpr int kKeptLeft = 8, kKeptTop = 8, kKeptEndColumn = 55, kKeptEndRow = 39;

// The sample of frame f before scrubbing (never 0).
unsigned char sampleOf(int frame) { return static_cast<unsigned char>(100 + 20 * frame); }

class Road : public ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    store = tmp / "store";
    queueDir = dataDir + "/Q";
    fs::create_directories(store);
    fs::create_directories(queueDir);
  }

  std::string script(const std::string &rest) const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
           "failure answer OK\nCROP answer " +
           std::string(kCrop) + "\nLOG answer ok\n" + rest;
  }

  // A 64 x 48 ultrasound cine of three frames for Doe^Jane, PID1234567;
  // every sample of frame f is sampleOf(f), but for the top stripRows rows,
  // which hold 255 as a name burned in above the picture does.
  bool makeCine(const std::string &path, const std::string &uid, int stripRows = 0) {
    std::string px;
    for (int f = 0; f < kFrames; ++f)
      px += std::string(kCols * stripRows, '\xff') +
            std::string(kCols * (kRows - stripRows), static_cast<char>(sampleOf(f)));
    putFile(path + ".px", px);
    std::string dump = "(0002,0010) UI =LittleEndianExplicit\n"
                       "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.3.1]\n"
                       "(0008,0018) UI [" + uid + "]\n"
                       "(0008,0020) DA [20240105]\n(0008,0030) TM [101500]\n"
                       "(0008,0060) CS [US]\n(0008,0070) LO [Acme]\n(0008,1090) LO [Vivid E9]\n"
                       "(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [PID1234567]\n"
                       "(0010,0030) DA [19730415]\n"
                       "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.78.1]\n"
                       "(0020,000e) UI [1.2.826.0.1.3680043.2.1143.78.2]\n"
                       "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [" +
                       std::to_string(kFrames) + "]\n(0028,0010) US " + std::to_string(kRows) +
                       "\n(0028,0011) US " + std::to_string(kCols) +
                       "\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
                       "(7fe0,0010) OB =" + path + ".px\n";
    putFile(path + ".dump", dump);
    bool ok = sh("dump2dcm -q +l 1000000 " + q(path + ".dump") + " " + q(path)) == 0;
    fs::remove(path + ".dump");
    fs::remove(path + ".px");
    return ok;
  }

  // The regular files below dir (relative names), "" entries never.
  static std::set<std::string> tree(const std::string &dir) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) out.insert(it->path().string().substr(dir.size() + 1));
    return out;
  }

  // The stored uploads (without their header files).
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> out;
    for (const std::string &name : tree(store))
      if (name.size() < 7 || name.compare(name.size() - 7, 7, ".header") != 0) out.push_back(store + "/" + name);
    return out;
  }

  size_t storedEvents() const {
    size_t n = 0;
    for (const RecvEvent &e : events()) n += e.event == "stored";
    return n;
  }

  // Everything left on the PC by the road: the queues and the export directory.
  std::set<std::string> leftOnPc(int workers) const {
    std::set<std::string> out;
    for (int i = 0; i <= workers; ++i) {
      const std::string dir = queueDir + (i ? std::to_string(i) : "");
      for (const std::string &n : tree(dir)) out.insert(dir + "/" + n);
    }
    for (const std::string &n : tree(exportDir)) out.insert(exportDir + "/" + n);
    return out;
  }

  // Waits (bounded, in 100 ms steps) until done() holds.
  template <class F>
  static bool waitFor(int limitMs, F done) {
    for (int waited = 0; waited < limitMs; waited += 100) {
      if (done()) return true;
      platform::sleepMs(100);
    }
    return done();
  }

  // The value of one attribute as dcmdump prints it ("" when missing).
  std::string attribute(const std::string &path, const std::string &key) {
    const std::string out = tmp / "attr.txt";
    sh("dcmdump -q +P " + key + " " + q(path) + " > " + q(out) + " 2>/dev/null");
    std::string text = getFile(out);
    size_t a = text.find('['), b = text.find(']');
    return a == std::string::npos || b == std::string::npos || b < a ? "" : text.substr(a + 1, b - a - 1);
  }

  // "" when the file holds the cine's frames blanked outside the crop
  // rectangle, else where the first sample differs.
  std::string firstWrongSample(const std::string &path) {
    const std::string px = pixelsOf(path);
    if (px.size() != static_cast<size_t>(kCols * kRows * kFrames))
      return "pixel data of " + std::to_string(px.size()) + " bytes";
    for (int f = 0; f < kFrames; ++f)
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
          const bool kept = c >= kKeptLeft && c < kKeptEndColumn && r >= kKeptTop && r < kKeptEndRow;
          const unsigned char want = kept ? sampleOf(f) : 0;
          const unsigned char got = static_cast<unsigned char>(px[(f * kRows + r) * kCols + c]);
          if (got != want)
            return "frame " + std::to_string(f) + " row " + std::to_string(r) + " column " + std::to_string(c) +
                   ": " + std::to_string(got) + " for " + std::to_string(want);
        }
    return "";
  }

  std::string hubArgsError() const { return "edgehub:\n" + getFile(tmp / "hub.err"); }

  std::string store, queueDir;
};

// Thirty cines sent in one association to three workers reach the cloud
// exactly once each, de-identified and blanked outside the crop rectangle
// in every frame, and nothing stays behind on the PC.
TEST_F(Road, ThirtyCinesThroughThreeWorkersArriveOnceEachScrubbed) {
  constexpr int kImages = 30, kWorkers = 3;
  startReceiver(script("* store " + store + "\n"));
  const int scpPort = freePort();
  const std::string bin = EDGE_PROCESS_DIR;
  Child scp({bin + "/storescp", "-od", dataDir, "--data-dir", dataDir, "--export-dir-only", queueDir, "-qq",
             std::to_string(scpPort)},
            tmp / "scp.err");
  Child hub({bin + "/edgehub", "--forked-child", "-d", dataDir, "-R", "127.0.0.1", "-V", exportDir, "-N",
             "1-" + std::to_string(kWorkers), "-s", "3", "-v"},
            tmp / "hub.err");
  ASSERT_GT(scp.pid, 0);
  ASSERT_GT(hub.pid, 0);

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
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = sh("dcmsend -q 127.0.0.1 " + std::to_string(scpPort) + files + " 2>/dev/null") == 0;
    if (!sent) platform::sleepMs(100);
  }
  ASSERT_TRUE(sent) << getFile(tmp / "scp.err");

  // Supervisors' first pause (10 s), the young-file pauses of dealing and
  // export, the export pause (10 s): about a minute at most when all is well.
  const bool arrived = waitFor(110000, [&] {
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
    const int scpPort = freePort();
    const std::string bin = EDGE_PROCESS_DIR;
    Child scp({bin + "/storescp", "-od", dataDir, "--data-dir", dataDir, "--export-dir-only", queueDir, "-qq",
               std::to_string(scpPort)},
              tmp / "scp.err");
    Child hub({bin + "/edgehub", "--forked-child", "-d", dataDir, "-R", "127.0.0.1", "-V", exportDir, "-N", "1-1",
               "-s", "3", "-v"},
              tmp / "hub.err");
    ASSERT_GT(scp.pid, 0);
    ASSERT_GT(hub.pid, 0);
    bool sent = false;
    for (int i = 0; i < 100 && !sent; ++i) {
      sent = sh("dcmsend -q 127.0.0.1 " + std::to_string(scpPort) + " " + q(image) + " 2>/dev/null") == 0;
      if (!sent) platform::sleepMs(100);
    }
    ASSERT_TRUE(sent) << getFile(tmp / "scp.err");

    ASSERT_TRUE(waitFor(60000, [&] { return failures() >= 1; })) << hubArgsError();
    EXPECT_EQ(tree(exportDir).size(), 1u) << "the file left the export directory";
    // Down altogether: every connection refused.
    writeScript("!COMMAND refuse\n");
    const long before = failures();
    ASSERT_TRUE(waitFor(30000, [&] { return failures() > before; })) << "a later pass did not count " << hubArgsError();
    EXPECT_EQ(tree(exportDir).size(), 1u) << "the file left the export directory (or a staging copy stayed)";
    EXPECT_TRUE(storedFiles().empty());
    EXPECT_TRUE(leftOnPc(1).size() == 1);

    // Back up.
    writeScript(script("* store " + store + "\n"));
    ASSERT_TRUE(waitFor(40000, [&] { return !storedFiles().empty() && tree(exportDir).empty(); }))
        << "the file did not leave: " << tree(exportDir).size() << " left " << hubArgsError();
    // One more export pass: a second upload would show now.
    platform::sleepMs(11000);
    failedAtEnd = getFile(dataDir + "/" + datadir::kFileFailedCount);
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
  const int scpPort = freePort();
  const std::string bin = EDGE_PROCESS_DIR;
  Child scp({bin + "/storescp", "-od", dataDir, "--data-dir", dataDir, "--export-dir-only", queueDir, "-qq",
             std::to_string(scpPort)},
            tmp / "scp.err");
  Child hub({bin + "/edgehub", "--forked-child", "-d", dataDir, "-R", "127.0.0.1", "-V", exportDir, "-N", "1-1",
             "-s", "3", "-v"},
            tmp / "hub.err");
  ASSERT_GT(scp.pid, 0);
  ASSERT_GT(hub.pid, 0);
  std::string files;
  for (const Case &c : cases) {
    const std::string path = tmp / (c.keyword + ".dcm");
    ASSERT_TRUE(makeCine(path, c.uid, kStripRows));
    ASSERT_TRUE(setTextValue(path, c.keyword, c.value));
    files += " " + q(path);
  }
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = sh("dcmsend -q 127.0.0.1 " + std::to_string(scpPort) + files + " 2>/dev/null") == 0;
    if (!sent) platform::sleepMs(100);
  }
  ASSERT_TRUE(sent) << getFile(tmp / "scp.err");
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

}  // namespace
