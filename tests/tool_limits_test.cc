// Small files whose JPEG 2000 codestream declares far more than they hold,
// through the real pixscrub (the OpenJPEG glue refuses them and the file
// goes to gdcmconv for repair) and the real transcodr (frameout has them
// decoded by gdcmconv): the outside program meets its bounds, the run
// fails with a message that names the bound, and the whole process tree
// stays far below the machine's memory.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "rawdicom.h"
#include "testutil.h"
#include "treepeak.h"

namespace {

namespace fs = std::filesystem;
using namespace rawdicom;

const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";
constexpr unsigned long long kTreeBound = 1ULL << 30;
constexpr unsigned long long kFileBound = 64ULL << 20;

std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v & 0xffff)); }

// A codestream of width x height in tiles of tile x tile, with components
// of 8 bits, five resolution levels, one tile part of a few zero bytes.
std::string codestream(uint32_t width, uint32_t height, uint32_t tile, uint16_t components) {
  std::string siz = be16(0) + be32(width) + be32(height) + be32(0) + be32(0) + be32(tile) + be32(tile) + be32(0) +
                    be32(0) + be16(components);
  for (uint16_t c = 0; c < components; ++c) siz += std::string("\x07\x01\x01", 3);
  const std::string cod = std::string("\x00\x00", 2) + be16(1) + std::string("\x00\x05\x04\x04\x00\x01", 6);
  const std::string qcd = std::string(17, '\x40');
  const std::string body(16, '\0');
  return std::string("\xff\x4f\xff\x51", 4) + be16(static_cast<uint16_t>(2 + siz.size())) + siz + "\xff\x52" +
         be16(static_cast<uint16_t>(2 + cod.size())) + cod + "\xff\x5c" + be16(static_cast<uint16_t>(2 + qcd.size())) +
         qcd + "\xff\x90" + be16(10) + be16(0) + be32(static_cast<uint32_t>(12 + 2 + body.size())) +
         std::string("\x00\x01", 2) + "\xff\x93" + body + "\xff\xd9";
}

// A 16 x 16 image in JPEG 2000 (lossless) whose one fragment is the
// codestream.
std::string j2kFile(uint16_t samples, const std::string &stream) {
  std::string fragment = stream;
  if (fragment.size() % 2) fragment += '\0';
  const std::string item = le16(0xfffe) + le16(0xe000);
  const std::string pixelData = le16(0x7fe0) + le16(0x10) + "OB" + le16(0) + le32(0xffffffff) + item + le32(0) +
                                item + le32(static_cast<uint32_t>(fragment.size())) + fragment + le16(0xfffe) +
                                le16(0xe0dd) + le32(0);
  return file(imageHead(16, 16, samples) + pixelData, -1, "1.2.840.10008.5.1.4.1.1.6.1", "1.2.840.10008.1.2.4.90");
}

struct Bomb {
  const char *what;
  std::string bytes;
};

// The two kinds: an image of 0x7FFFFFFF x 0x7FFFFFFF in one tile, and
// 2048 components in tiles of 8 x 8.
std::vector<Bomb> bombs() {
  return {{"an image of 2^31 - 1 squared", j2kFile(3, codestream(0x7fffffff, 0x7fffffff, 0x7fffffff, 3))},
          {"2048 components in small tiles", j2kFile(1, codestream(256, 256, 8, 2048))}};
}

struct TreeRun {
  int status = -1;
  std::string ended;  // how the run ended, when it failed
  std::string log;
  unsigned long long peak = 0;
};

// Runs argv with its output into log; the peak of the tree below this
// process meanwhile. The bounds are the test's watchdog and keep the
// machine safe from a program that has none of its own: a run that needs
// them failed.
TreeRun runWatched(const std::vector<std::string> &argv, const std::string &log) {
  platform::RunLimits watchdog;
  watchdog.seconds = 120;
  watchdog.memoryBytes = 4ULL << 30;
  TreeRun r;
  TreePeak peak;
  r.status = platform::runProgram(argv, log, log, watchdog, &r.ended);
  r.peak = peak.stop();
  r.log = getFile(log);
  return r;
}

void expectNoLargeFile(const std::string &dir) {
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      EXPECT_LE(e.file_size(), kFileBound) << e.path();
    }
}

TEST(ToolLimits, ARepairOfACodestreamThatDeclaresTooMuchEndsAtItsBounds) {
  for (const Bomb &bomb : bombs()) {
    SCOPED_TRACE(bomb.what);
    TempDir dir;
    putFile(dir / "in.dcm", bomb.bytes);
    const TreeRun r = runWatched({kProcessDir + "/pixscrub", "--process-dir", kProcessDir, "--dict-path", kDictionary,
                                  "--skyvar", "--anonymize", "--clip-percent", "0|0|8|8", dir / "in.dcm",
                                  dir / "out.dcm"},
                                 dir / "run.log");
    EXPECT_EQ(r.status, 1) << r.ended << "\n" << r.log;
    // The scrubber's measure of the codestream's headers refuses it before
    // anything decodes it; where it would not, the repair's decoder ends at
    // its bound.
    const bool measured = r.log.find("image size: ") != std::string::npos;
    const bool bounded = r.log.find("gdcmconv ended: ") != std::string::npos &&
                         r.log.find("address-space limit (") != std::string::npos;
    EXPECT_TRUE(measured || bounded) << r.log;
    EXPECT_LT(r.peak, kTreeBound);
    EXPECT_FALSE(fs::exists(dir / "out.dcm"));
    expectNoLargeFile(dir.path());
  }
}

TEST(ToolLimits, ATranscodeOfACodestreamThatDeclaresTooMuchEndsAtItsBounds) {
  for (const Bomb &bomb : bombs()) {
    SCOPED_TRACE(bomb.what);
    TempDir dir;
    fs::create_directories(dir / "data");
    fs::copy_file(kDictionary, dir / "data/dicom.dic");
    putFile(dir / "in.dcm", bomb.bytes);
    const TreeRun r = runWatched({kProcessDir + "/transcodr", "--skyvar", "--data-dir", dir / "data", "--process-dir",
                                  kProcessDir, dir / "in.dcm"},
                                 dir / "run.log");
    EXPECT_NE(r.status, 0) << r.log;
    EXPECT_EQ(r.ended.find("wall-time limit"), std::string::npos) << r.ended;
    EXPECT_NE(r.log.find("gdcmconv ended: "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("address-space limit ("), std::string::npos) << r.log;
    EXPECT_LT(r.peak, kTreeBound);
    // In place: the input stays as it came.
    EXPECT_EQ(getFile(dir / "in.dcm"), bomb.bytes);
    expectNoLargeFile(dir.path());
  }
}

}  // namespace
