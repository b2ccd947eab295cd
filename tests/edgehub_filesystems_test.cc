// The road with its directories on small file systems of the test's own
// (tmpfs in a private mount namespace, never the machine's disk): an
// export directory on a file system apart from the data directory, and
// one that is full or read-only for a while. No image is lost: each waits
// where it is, told to the cloud once, and goes on when the file system
// takes files again.
#include <algorithm>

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
    Road::TearDown();
  }

  // The export directory on a file system of its own.
  void exportApart() {
    ASSERT_EQ(exportFs.mount(tmp / "exportfs", 16), "");
    exportDir = exportFs.dir() + "/export";
    fs::create_directories(exportDir);
  }

  // The LOG texts that begin with prefix and hold part.
  size_t logsWith(const std::string &prefix, const std::string &part) const {
    size_t n = 0;
    for (const std::string &text : logTexts()) n += text.rfind(prefix, 0) == 0 && text.find(part) != std::string::npos;
    return n;
  }

  bool stored(const std::string &uid) const { return fs::exists(store + "/" + uid + ".dcm"); }

  SmallFs exportFs;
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

}  // namespace
