// The whole road with the real programs: images made at test time, the
// DICOM receiver, edgehub, pixscrub and the local cloud receiver, and what
// a test reads of them: the stored uploads, what is left on the PC, the
// attributes and the pixels of a stored file.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "edgehub_processing_fixture.h"

constexpr int kCols = 64, kRows = 48, kFrames = 3;
// The crop answer keeps columns 8..54 and rows 8..38.
constexpr const char *kCrop = "8|8|55|39";
constexpr int kKeptLeft = 8, kKeptTop = 8, kKeptEndColumn = 55, kKeptEndRow = 39;

// The sample of frame f before scrubbing (never 0).
inline unsigned char sampleOf(int frame) { return static_cast<unsigned char>(100 + 20 * frame); }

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

  // A 64 x 48 ultrasound cine of three frames for Doe^Jane, PID1234567
  // (or one of the columns, rows and frames given); every sample of frame f
  // is sampleOf(f), but for the top stripRows rows, which hold 255 as a
  // name burned in above the picture does.
  bool makeCine(const std::string &path, const std::string &uid, int stripRows = 0, int cols = kCols,
                int rows = kRows, int frames = kFrames) {
    std::string px;
    for (int f = 0; f < frames; ++f)
      px += std::string(cols * stripRows, '\xff') +
            std::string(cols * (rows - stripRows), static_cast<char>(sampleOf(f)));
    putFile(path + ".px", px);
    std::string dump = "(0002,0010) UI =LittleEndianExplicit\n"
                       "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.3.1]\n"
                       "(0008,0018) UI [" + uid + "]\n"
                       "(0008,0020) DA [20240105]\n(0008,0030) TM [101500]\n"
                       "(0008,0060) CS [US]\n(0008,0070) LO [Acme]\n(0008,1090) LO [Model E9]\n"
                       "(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [PID1234567]\n"
                       "(0010,0030) DA [19730415]\n"
                       "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.78.1]\n"
                       "(0020,000e) UI [1.2.826.0.1.3680043.2.1143.78.2]\n"
                       "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [" +
                       std::to_string(frames) + "]\n(0028,0010) US " + std::to_string(rows) +
                       "\n(0028,0011) US " + std::to_string(cols) +
                       "\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
                       "(7fe0,0010) OB =" + path + ".px\n";
    bool ok = dicomFromDump(path, dump);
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

  // The DICOM receiver writing into the queue, and edgehub in the
  // processing mode of -N (e.g. "1-3": anonymising, three workers) with the
  // cloud receiver and the export directory; both end with stopRoad() or
  // with the test.
  void startRoad(const std::string &mode) {
    roadPort = freePort();
    const std::string bin = EDGE_PROCESS_DIR;
    roadScp = std::make_unique<Child>(std::vector<std::string>{bin + "/storescp", "-od", dataDir, "--data-dir", dataDir,
                                                               "--export-dir-only", queueDir, "-qq",
                                                               std::to_string(roadPort)},
                                      tmp / "scp.err");
    roadHub = std::make_unique<Child>(std::vector<std::string>{bin + "/edgehub", "--forked-child", "-d", dataDir, "-R",
                                                               "127.0.0.1", "-V", exportDir, "-N", mode, "-s", "3",
                                                               "-v"},
                                      tmp / "hub.err");
    ASSERT_GT(roadScp->pid, 0);
    ASSERT_GT(roadHub->pid, 0);
  }
  void stopRoad() {
    roadHub.reset();
    roadScp.reset();
  }

  // Sends the files (each quoted, each after a blank) to the DICOM receiver,
  // again while it is still starting (bounded).
  bool sendToRoad(const std::string &files) {
    for (int i = 0; i < 100; ++i) {
      if (sh("dcmsend -q 127.0.0.1 " + std::to_string(roadPort) + files + " 2>/dev/null") == 0) return true;
      platform::sleepMs(100);
    }
    return false;
  }

  std::string store, queueDir;
  std::unique_ptr<Child> roadScp, roadHub;
  int roadPort = 0;
};
