// The road with its directories on small file systems of the test's own
// (tmpfs in a private mount namespace, never the machine's disk): an
// export directory on a file system apart from the data directory, an
// export file system that is full or read-only for a while, and a data
// directory whose disk is full. No image is lost: each waits where it is,
// told to the cloud once, and goes on when the file systems take files
// again; a damaged file still goes to the quarantine, however large it is
// against the room left.
#include <algorithm>

#include "rawdicom.h"
#include "road_fixture.h"
#include "small_fs.h"

namespace {

// How often text stands in the file.
size_t occurrences(const std::string &file, const std::string &text) {
  const std::string all = getFile(file);
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

class OwnFileSystems : public Road {
 protected:
  void SetUp() override {
    // Before anything starts a thread.
    const std::string why = ownMountNamespace();
    if (!why.empty()) GTEST_SKIP() << why;
    Road::SetUp();
  }
  void TearDown() override {
    stopRoad();
    hub.reset();
    Road::TearDown();
  }

  // The export directory on a file system of its own.
  void exportApart() {
    ASSERT_EQ(exportFs.mount(tmp / "exportfs", 16), "");
    exportDir = exportFs.dir() + "/export";
    fs::create_directories(exportDir);
  }

  // The data directory, as laid out, on a small file system of its own.
  void dataDirOnSmallFs(unsigned mib) {
    ASSERT_EQ(dataFs.mount(tmp / "datafs", mib), "");
    const std::string moved = dataFs.dir() + "/data";
    fs::copy(dataDir, moved, fs::copy_options::recursive);
    dataDir = moved;
    queueDir = dataDir + "/Q";
    fs::create_directories(queueDir);
  }

  // The data directory on a small file system of 16 MiB, the service in
  // the process directory, and the real pixscrub behind a stand-in that
  // writes a line into scrubs at each run.
  void serviceOnSmallDataDir() {
    dataDirOnSmallFs(16);
    fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
    scrubs = tmp / "scrubs";
    replaceTool("pixscrub", "echo run >> " + q(scrubs) + "\nexec " + q(std::string(EDGE_PROCESS_DIR) + "/pixscrub") +
                                " \"$@\"\n");
  }

  // The LOG texts that begin with prefix and hold part.
  size_t logsWith(const std::string &prefix, const std::string &part) const {
    size_t n = 0;
    for (const std::string &text : logTexts()) n += text.rfind(prefix, 0) == 0 && text.find(part) != std::string::npos;
    return n;
  }

  // A 512 x 512 cine of two frames (512 KiB of pixels): more than a scrub
  // finds room for on a nearly full disk.
  bool makeLargeCine(const std::string &path, const std::string &uid) { return makeCine(path, uid, 0, 512, 512, 2); }

  bool stored(const std::string &uid) const { return fs::exists(store + "/" + uid + ".dcm"); }

  SmallFs exportFs, dataFs;
  std::string scrubs;
  std::unique_ptr<Child> hub;
};

// Received images reach the cloud through an export directory on another
// file system, scrubbed, once each. When the move into it fails (that file
// system full, or read-only), the processed image waits in its queue, the
// cloud is told once however many passes find it so, and it goes on once
// the move works again.
TEST_F(OwnFileSystems, ExportDirectoryOnAFileSystemApart) {
  exportApart();
  enum Condition { kNone, kFull, kReadOnly };
  struct Case {
    const char *what;
    Condition condition;
    const char *error;  // of the failing move
  };
  const Case cases[] = {
      {"across file systems", kNone, ""},
      {"the export file system full", kFull, "No space left on device"},
      {"the export file system read-only", kReadOnly, "Read-only file system"},
  };
  startReceiver(script("* store " + store + "\n"));
  startRoad("1-1");
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uid = "1.2.826.0.1.3680043.2.1143.78.10." + std::to_string(++n);
    const std::string image = tmp / ("cine" + std::to_string(n) + ".dcm");
    ASSERT_TRUE(makeCine(image, uid, 4));
    if (c.condition == kFull) exportFs.fill();
    if (c.condition == kReadOnly) {
      ASSERT_TRUE(exportFs.writable(false));
    }
    ASSERT_TRUE(sendToRoad(" " + q(image))) << getFile(tmp / "scp.err");
    const std::string failing = std::string(" into the export directory (") + c.error + ")";
    if (c.condition != kNone) {
      // Two passes met the failing move; the file waits in the queue.
      ASSERT_TRUE(waitFor(180000, [&] { return occurrences(tmp / "hub.err", failing + "; it waits") >= 2; }))
          << hubArgsError();
      EXPECT_EQ(tree(queueDir).size(), 1u);
      EXPECT_FALSE(stored(uid));
      exportFs.empty();
      ASSERT_TRUE(exportFs.writable(true));
    }
    ASSERT_TRUE(waitFor(180000, [&] { return stored(uid) && leftOnPc(0).empty(); }))
        << "left on the PC: " << leftOnPc(0).size() << hubArgsError();
    const std::string arrived = store + "/" + uid + ".dcm";
    EXPECT_EQ(attribute(arrived, "PatientName"), "ANONYMOUS");
    EXPECT_EQ(firstWrongSample(arrived), "");
    if (c.condition != kNone) {
      EXPECT_EQ(logsWith("Skyvar:  cannot move ", failing), 1u);
    }
  }
  EXPECT_EQ(storedFiles().size(), std::size(cases));
  EXPECT_EQ(storedEvents(), std::size(cases)) << "an image was uploaded more than once";
  EXPECT_TRUE(quarantined().empty());
}

// An image that meets a full disk in the data directory (no room for the
// probe's files, or room for those but not for the scrub's) waits in its
// queue, told to the cloud once however many passes find the disk full,
// and reaches the cloud once there is room again. A damaged file on the
// same small file system, with room, still goes to the quarantine.
TEST_F(OwnFileSystems, AnImageWaitsInItsQueueWhileTheDiskIsFull) {
  serviceOnSmallDataDir();
  struct Case {
    const char *what;
    unsigned long long leave;  // bytes left free
    bool scrubbed;             // the scrub ran (and failed) while the disk was full
  };
  const Case cases[] = {
      {"no room for the probe", 0, false},
      {"room for the probe, not for the scrub", 96 << 10, true},
  };
  startReceiver(script("* store " + store + "\n"));
  hub = startService({"-N", "1-1", "-v"}, procDir);
  const std::string held = dataFs.dir() + "/held";
  fs::create_directories(held);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uid = "1.2.826.0.1.3680043.2.1143.78.11." + std::to_string(++n);
    const std::string name = "US." + uid, made = tmp / (name + ".dcm");
    ASSERT_TRUE(makeLargeCine(made, uid));
    // Put on the small file system before it is filled; it enters the
    // queue by a rename, which takes no room, as a received file would be.
    fs::copy_file(made, held + "/" + name);
    setAge(held + "/" + name, 100);
    fs::remove(scrubs);
    dataFs.fill(c.leave);
    fs::rename(held + "/" + name, queueDir + "/" + name);

    const std::string waiting = "No room to write the working files of " + queueDir + "/" + name;
    ASSERT_TRUE(waitFor(180000, [&] { return occurrences(tmp / "hub.err", waiting) >= 2; })) << serviceErr();
    EXPECT_EQ(fs::exists(scrubs), c.scrubbed);
    EXPECT_TRUE(fs::exists(queueDir + "/" + name)) << "the image left its queue";
    EXPECT_FALSE(stored(uid));
    EXPECT_TRUE(quarantined().empty());

    dataFs.empty();
    ASSERT_TRUE(waitFor(180000, [&] { return stored(uid) && leftOnPc(0).empty(); })) << serviceErr();
    EXPECT_EQ(attribute(store + "/" + uid + ".dcm", "PatientName"), "ANONYMOUS");
    EXPECT_EQ(logsWith("Skyvar:  no room to write the working files of " + name + " (", "No space left on device"),
              1u);
  }
  EXPECT_EQ(storedEvents(), std::size(cases)) << "an image was uploaded more than once";
  EXPECT_TRUE(quarantined().empty());

  // Damaged files: an encapsulated document, which the scrub refuses, and
  // sequences nested a thousand deep, which the probe refuses.
  const std::string pdf = tmp / "doc.pdf", document = tmp / "US.document", bomb = tmp / "US.bomb";
  putFile(pdf, "%PDF-1.1\n1 0 obj << /Title (Report) >> endobj\n%%EOF\n");
  ASSERT_EQ(sh("pdf2dcm -q +pn 'Doe^Jane' +pi PID1234567 " + q(pdf) + " " + q(document)), 0);
  putFile(bomb, rawdicom::file(rawdicom::element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.6.1") +
                               rawdicom::element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.78.11.9") +
                               rawdicom::element(8, 0x60, "CS", "US") +
                               rawdicom::nestedSequences(1000, rawdicom::element(0x10, 0x20, "LO", "PID1234567"))));
  for (const std::string &file : {document, bomb}) {
    const std::string name = fs::path(file).filename().string();
    fs::copy_file(file, held + "/" + name);
    setAge(held + "/" + name, 100);
    fs::rename(held + "/" + name, queueDir + "/" + name);
  }
  ASSERT_TRUE(waitFor(180000, [&] { return quarantined().size() >= 2 && leftOnPc(0).empty(); }))
      << "kept " << quarantined().size() << serviceErr();
  EXPECT_FALSE(keptFile("US.document").empty());
  EXPECT_FALSE(keptFile("US.bomb").empty());
  EXPECT_EQ(logsWith("Skyvar:  Anonymization Processing Loop, pixscrub command FAILED", ""), 1u);
  EXPECT_EQ(logsWith("Skyvar:  Anonymization Processing Loop, getAttrMap FAILED", ""), 1u);
  EXPECT_EQ(logsWith("Skyvar:  no room", ""), std::size(cases));
  EXPECT_EQ(storedEvents(), std::size(cases));
}

// A damaged file far larger than a small disk could scrub, on a data
// directory with room to write: its failed scrub is the file's, not the
// disk's. It is kept in the quarantine with its LOGs after one scrub, and
// never scrubbed again.
TEST_F(OwnFileSystems, ADamagedLargeFileWithRoomToWriteIsKeptAtOnce) {
  serviceOnSmallDataDir();
  // 512 x 512 x 2 samples after a stray delimiter that ends the data set:
  // the scrubber refuses it.
  using namespace rawdicom;
  std::string dataset = imageHead(512, 512, 1, 2) + pixels(2 * 512 * 512, '\xc8');
  dataset.insert(dataset.find(element(0x28, 2, "US", us(1))), le16(0xfffe) + le16(0xe00d) + le32(0));
  const std::string damaged = rawdicom::file(dataset);
  const std::string held = dataFs.dir() + "/held", name = "US.damaged";
  fs::create_directories(held);
  putFile(held + "/" + name, damaged);
  setAge(held + "/" + name, 100);

  startReceiver(script("* store " + store + "\n"));
  hub = startService({"-N", "1-1", "-v"}, procDir);
  fs::rename(held + "/" + name, queueDir + "/" + name);
  // Until it is kept and its kept name went out.
  ASSERT_TRUE(waitFor(180000, [&] {
    return !keptFile(name).empty() && leftOnPc(0).empty() && logsWith("Skyvar:  file kept in quarantine as ", name) > 0;
  })) << "scrubbed " << occurrences(scrubs, "run") << " times" << serviceErr();
  EXPECT_TRUE(getFile(keptFile(name)) == damaged) << "the kept file is not the file as it came";
  EXPECT_EQ(occurrences(scrubs, "run"), 1u);
  EXPECT_EQ(logsWith("Skyvar:  Anonymization Processing Loop, pixscrub command FAILED", ""), 1u);
  EXPECT_EQ(logsWith("Skyvar:  file kept in quarantine as ", name), 1u);
  EXPECT_EQ(logsWith("Skyvar:  no room", ""), 0u);
  EXPECT_EQ(occurrences(tmp / "hub.err", "No room to write the working files"), 0u);
  EXPECT_EQ(storedEvents(), 0u);
}

}  // namespace
