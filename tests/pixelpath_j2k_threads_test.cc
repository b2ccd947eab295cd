// JPEG 2000 through the real pixscrub with OpenJPEG's threads: one thread
// ("EDGE_J2K_THREADS=1") and every processor give the same codestreams,
// and a frame that does not decode fails the run with either, wherever it
// lies in its batch.

#include <sched.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pixelpath_testutil.h"

namespace {

using pxtest::Image;

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// pixscrub with the thread count lowered to threads (0: left alone).
pxtest::Run scrubWith(int threads, const std::vector<std::string> &args, const std::string &in,
                      const std::string &out, const std::string &processDir = pxtest::processDir()) {
  if (threads > 0)
    setenv("EDGE_J2K_THREADS", std::to_string(threads).c_str(), 1);
  else
    unsetenv("EDGE_J2K_THREADS");
  pxtest::Run run = pxtest::pixscrub(args, in, out, processDir);
  unsetenv("EDGE_J2K_THREADS");
  return run;
}

// The bytes of every pixel item after the offset table, one string each.
std::vector<std::string> codestreamsOf(const std::string &path) {
  DcmFileFormat file;
  std::vector<std::string> items;
  if (file.loadFile(path.c_str()).bad()) return items;
  DcmDataset *ds = file.getDataset();
  DcmPixelSequence *seq = pxtest::pixelItemsOf(ds, ds->getOriginalXfer());
  for (unsigned long i = 1; seq && i < seq->card(); i++) {
    DcmPixelItem *item = NULL;
    Uint8 *bytes = NULL;
    if (seq->getItem(item, i).bad() || item->getUint8Array(bytes).bad()) break;
    items.emplace_back(reinterpret_cast<const char *>(bytes), item->getLength());
  }
  return items;
}

struct Case {
  const char *name;
  Image image;
  const char *crop;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

Image rgbCine() {
  Image img = pxtest::imageOf(320, 240, 5, 3, "RGB");
  img.fill([](int f, int r, int c, int p) { return static_cast<int32_t>((r * 7919u + c * 104729u + p * 31u + f * 13u) % 251u); });
  return img;
}

Image grey16() {
  Image img = pxtest::imageOf(300, 260, 1, 1, "MONOCHROME2", 16, 12);
  img.fill([](int, int r, int c, int) { return static_cast<int32_t>((r * 37u + c * 101u + r * c) % 4096u); });
  return img;
}

Image grey16Frames() {
  Image img = pxtest::imageOf(300, 260, 5, 1, "MONOCHROME2", 16, 12);
  img.fill([](int f, int r, int c, int) { return static_cast<int32_t>((r * 37u + c * 101u + r * c + f * 5u) % 4096u); });
  return img;
}

class J2KThreads : public testing::TestWithParam<Case> {};

TEST_P(J2KThreads, OneThreadAndAllGiveTheSameCodestreams) {
  const Case &c = GetParam();
  TempDir dir;
  const std::string native = dir / "native.dcm", in = dir / "in.dcm";
  ASSERT_TRUE(pxtest::writeImage(native, c.image));
  ASSERT_EQ(sh("gdcmconv --j2k '" + native + "' '" + in + "' > /dev/null 2>&1"), 0);

  const int all = processors();
  std::vector<std::string> outputs[2];
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads == 1 ? "one thread" : "every processor");
    const std::string out = dir / (threads == 1 ? "one.dcm" : "all.dcm");
    const pxtest::Run run = scrubWith(threads, {"-v", "--anonymize", "--clip-percent", c.crop}, in, out);
    ASSERT_EQ(run.status, 0) << run.out;
    // The run says how many threads OpenJPEG was given.
    EXPECT_NE(run.out.find("JPEG 2000 codec threads: " + std::to_string(threads == 1 ? 1 : all) + "\n"),
              std::string::npos)
        << run.out;
    outputs[threads == 1 ? 0 : 1] = codestreamsOf(out);
  }
  ASSERT_EQ(outputs[0].size(), static_cast<size_t>(c.image.frames));
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

INSTANTIATE_TEST_SUITE_P(Images, J2KThreads,
                         testing::Values(Case{"RgbCine", rgbCine(), "10|10|300|220"},
                                         Case{"Grey16Bit", grey16(), "20|20|280|240"},
                                         Case{"Grey16BitFrames", grey16Frames(), "20|20|280|240"}),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// How a frame's codestream is damaged: its main header stays whole.
enum class Damage { kNarrowerImage, kBrokenTilePart };

struct FailureCase {
  const char *name;
  int frame;  // of six, counting from 1
  Damage damage;
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

class J2KThreadsFailure : public testing::TestWithParam<FailureCase> {};

// A frame that does not decode fails the run with one thread and with
// many, wherever it lies: a first frame alone in its batch, or one in the
// middle of the batch of frames 2 to 6, decoded side by side (which the
// toolkit's image would fill with zeros). Both go to the repair, which
// fails here, and leave no output.
TEST_P(J2KThreadsFailure, AFrameThatDoesNotDecodeFailsTheRunAsTheFirstFrameDoes) {
  const FailureCase &c = GetParam();
  TempDir dir;
  Image img = rgbCine();
  img.frames = 6;
  img.resize();
  img.fill([](int f, int r, int c, int p) { return static_cast<int32_t>((r * 3u + c * 5u + p * 7u + f * 11u) % 251u); });
  const std::string native = dir / "native.dcm", in = dir / "in.dcm", calls = dir / "calls";
  ASSERT_TRUE(pxtest::writeImage(native, img));
  ASSERT_EQ(sh("gdcmconv --j2k '" + native + "' '" + in + "' > /dev/null 2>&1"), 0);
  const std::string siz("\xff\x4f\xff\x51", 4), sot("\xff\x90", 2);
  std::string file = getFile(in);
  size_t at = 0;
  for (int frame = 1; frame <= c.frame; frame++) {
    at = file.find(siz, frame == 1 ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos);
  }
  if (c.damage == Damage::kNarrowerImage) {
    // Xsiz, the image's right edge, is the four bytes after Lsiz and Rsiz.
    file[at + 11] = static_cast<char>(file[at + 11] - 1);
  } else {
    // The marker of the first tile-part, right after the main header.
    at = file.find(sot, at);
    ASSERT_NE(at, std::string::npos);
    file[at + 1] = 0;
  }
  putFile(in, file);

  // A repair, if one is tried, is noted and fails.
  TempDir tools;
  for (const char *tool : {"dcmdump", "dump2dcm"})
    pxtest::fs::create_symlink(pxtest::processDir() + "/" + tool, tools / tool);
  putFile(tools / "gdcmconv", "#!/bin/sh\necho call >> '" + calls + "'; exit 1\n");
  pxtest::fs::permissions(tools / "gdcmconv", pxtest::fs::perms::owner_all);

  std::string messages[2];
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads == 1 ? "one thread" : "every processor");
    const std::string out = dir / (threads == 1 ? "one.dcm" : "all.dcm");
    const pxtest::Run run = scrubWith(threads, {"--anonymize", "--clip-percent", "10|10|300|220"}, in, out, tools.path());
    messages[threads == 1 ? 0 : 1] = run.out;
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_FALSE(pxtest::fs::exists(out));
    EXPECT_EQ(pxtest::fs::exists(calls) ? getFile(calls) : "", "call\n") << run.out;
    EXPECT_NE(run.out.find("Repair Unsuccessful"), std::string::npos) << run.out;
    if (c.frame > 1) {
      EXPECT_NE(run.out.find("pixel data: frame " + std::to_string(c.frame) + " does not decode"), std::string::npos)
          << run.out;
    }
    pxtest::fs::remove(calls);
  }
  EXPECT_EQ(messages[1], messages[0]);
}

INSTANTIATE_TEST_SUITE_P(Frames, J2KThreadsFailure,
                         testing::Values(FailureCase{"FirstFrameNarrower", 1, Damage::kNarrowerImage},
                                         FailureCase{"MiddleFrameNarrower", 4, Damage::kNarrowerImage},
                                         FailureCase{"MiddleFrameTilePartBroken", 4, Damage::kBrokenTilePart},
                                         FailureCase{"LastFrameTilePartBroken", 6, Damage::kBrokenTilePart}),
                         [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

}  // namespace
