// The work directory of the pixel path, end to end: it holds only the
// input and the output after a success and after each failure, files of
// others (even ones named like the run's own work files, or an input named
// so) change nothing and stay, any file name works, two runs in one
// directory or in two do not meet, and an image the toolkit cannot render
// goes through the gdcmconv repair once without the input being replaced.

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pixelpath_testutil.h"

namespace {

using pxtest::Image;
using pxtest::Rect;

const std::vector<Rect> kStrips = {{0, 64, 0, 8}, {56, 64, 0, 48}, {0, 8, 0, 48}, {0, 64, 40, 48}};
const char kCrop[] = "8|8|56|40";

Image rgb(int frames, int seed) {
  Image img;
  img.width = 64;
  img.height = 48;
  img.frames = frames;
  img.samples = 3;
  img.photometric = "RGB";
  img.resize();
  img.fill([seed](int f, int r, int c, int p) { return 1 + (c * 5 + r * 11 + f * 3 + p * 29 + seed) % 250; });
  return img;
}

std::string hexBytes(int count, int start) {
  std::string text;
  char pair[4];
  for (int i = 0; i < count; i++) {
    snprintf(pair, sizeof pair, "%02x", (start + i * 7) & 0xff);
    text += (i ? "\\" : "") + std::string(pair);
  }
  return text;
}

std::string bytesOf(DcmDataset *ds, const DcmTagKey &key) {
  const Uint8 *bytes = NULL;
  unsigned long count = 0;
  if (ds->findAndGetUint8Array(key, bytes, &count).bad() || bytes == NULL) return "";
  return std::string(reinterpret_cast<const char *>(bytes), count);
}

class WorkDir : public ::testing::Test {
 protected:
  std::string in() const { return work_ / "in.dcm"; }
  std::string out() const { return work_ / "out.dcm"; }

  // A process directory of its own: the real tools, with name replaced
  // by a script.
  std::string processDirWith(const std::string &name, const std::string &script) {
    for (const char *tool : {"dcmdump", "dump2dcm", "gdcmconv"})
      if (tool != name) pxtest::fs::create_symlink(pxtest::processDir() + "/" + tool, tools_ / tool);
    putFile(tools_ / name, "#!/bin/sh\n" + script + "\n");
    pxtest::fs::permissions(tools_ / name, pxtest::fs::perms::owner_all);
    return tools_.path();
  }

  // An image with JPEG 2000 as its transfer syntax whose only fragment is
  // no JPEG 2000 code stream: neither the toolkit nor GDCM can decode it.
  void writeUndecodable() {
    const std::string garbage = other_ / "garbage.raw", empty = other_ / "empty.raw";
    std::mt19937 random(7);
    std::string bytes(5000, '\0');
    for (char &b : bytes) b = static_cast<char>(random());
    putFile(garbage, bytes);
    putFile(empty, "");
    putFile(other_ / "bad.dump",
            "(0002,0010) UI =JPEG2000LosslessOnly\n"
            "(0008,0016) UI =SecondaryCaptureImageStorage\n"
            "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.99]\n"
            "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 64\n(0028,0011) US 64\n"
            "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
            "(7fe0,0010) OB (PixelSequence #=2)\n"
            "(fffe,e000) pi =" + empty + "\n(fffe,e000) pi =" + garbage + "\n"
            "(fffe,e0dd) na (SequenceDelimitationItem)\n");
    ASSERT_EQ(sh("dump2dcm -q '" + (other_ / "bad.dump") + "' '" + in() + "'"), 0);
  }

  void expectOnly(const std::set<std::string> &names) { EXPECT_EQ(pxtest::filesIn(work_.path()), names); }

  TempDir work_, tools_, other_;
};

// Side files of long values before and after Pixel Data, three batches of
// native frames, or encoded frames: after the run only the two files.
TEST_F(WorkDir, SuccessLeavesInputAndOutputAndCarriesLongValues) {
  // A value that holds the Pixel Data tag, on its line and after a line
  // break: the composite dump is cut only where the element starts.
  const std::string before = "(0008,1030) LO [see (7fe0,0010) here]\n(0009,0010) LO [ACME 1]\n(0009,1001) OB " +
                             hexBytes(150, 3) + "\n";
  const std::string comment = "first line\r\n(7fe0,0010) OB =/etc/hostname";
  const std::string after = "(7fe1,0010) LO [ACME 2]\n(7fe1,1001) OB " + hexBytes(300, 5) + "\n";
  for (const char *compress : {"", "dcmcjpeg +e1"}) {
    SCOPED_TRACE(*compress ? compress : "native");
    const Image img = rgb(260, 0);
    const std::string native = other_ / "native.dcm";
    ASSERT_TRUE(pxtest::writeImage(*compress ? native : in(), img, before, after));
    if (*compress) {
      ASSERT_EQ(sh(std::string(compress) + " '" + native + "' '" + in() + "'"), 0);
    }
    {
      DcmFileFormat source;
      ASSERT_TRUE(source.loadFile(in().c_str()).good());
      source.getDataset()->putAndInsertString(DCM_ImageComments, comment.c_str());
      const std::string commented = other_ / "commented.dcm";
      ASSERT_TRUE(source.saveFile(commented.c_str(), source.getDataset()->getOriginalXfer()).good());
      pxtest::fs::rename(commented, in());
    }
    const pxtest::Run run = pxtest::pixscrub({"--clip-percent", kCrop}, in(), out());
    ASSERT_EQ(run.status, 0) << run.out;
    expectOnly({"in.dcm", "out.dcm"});

    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(out().c_str()).good());
    std::string expectedBefore, expectedAfter;
    for (int i = 0; i < 150; i++) expectedBefore += static_cast<char>((3 + i * 7) & 0xff);
    for (int i = 0; i < 300; i++) expectedAfter += static_cast<char>((5 + i * 7) & 0xff);
    EXPECT_EQ(bytesOf(ff.getDataset(), DcmTagKey(0x0009, 0x1001)), expectedBefore);
    EXPECT_EQ(bytesOf(ff.getDataset(), DcmTagKey(0x7fe1, 0x1001)), expectedAfter);
    EXPECT_EQ(pxtest::stringOf(ff.getDataset(), DCM_StudyDescription), "see (7fe0,0010) here");
    EXPECT_NE(pxtest::stringOf(ff.getDataset(), DCM_ImageComments).find("first line"), std::string::npos);
    EXPECT_EQ(pxtest::intOf(ff.getDataset(), DCM_Rows), 48);

    const std::string decoded = other_ / "decoded.dcm";
    if (*compress) {
      ASSERT_TRUE(pxtest::decodeWith("dcmdjpeg", out(), decoded));
    }
    Image result;
    ASSERT_TRUE(pxtest::readImage(*compress ? decoded : out(), result));
    EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, kStrips, [](int, int) { return 0; }), result), "");
    pxtest::fs::remove(out());
  }
}

// The toolkit keeps a raw file that exists: files named like a run's work
// files must neither become this run's pixels nor be removed by it.
TEST_F(WorkDir, FilesNamedLikeWorkFilesChangeNothingAndStay) {
  const std::vector<std::string> planted = {"Skyvar.f.0.raw", "Skyvar.f.1.raw", "Skyvar.f.2.raw",
                                            "Skyvar.f.130.raw", "in.dcm.0.raw", "in.dcm.1.raw",
                                            "in.dcm.head.0.raw", "in.dcm.tail.0.raw", "input.0.raw",
                                            "input.META", "input.FINAL"};
  const std::string stale(64 * 48 * 3 * 4, '\x7f');
  for (const char *compress : {"", "dcmcrle"}) {
    SCOPED_TRACE(*compress ? compress : "native");
    const Image img = rgb(140, 1);
    const std::string native = other_ / "native.dcm";
    ASSERT_TRUE(pxtest::writeImage(*compress ? native : in(), img));
    if (*compress) {
      ASSERT_EQ(sh(std::string(compress) + " '" + native + "' '" + in() + "'"), 0);
    }
    for (const std::string &name : planted) putFile(work_ / name, stale);
    const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", kCrop}, in(), out());
    ASSERT_EQ(run.status, 0) << run.out;
    std::set<std::string> expected(planted.begin(), planted.end());
    expected.insert({"in.dcm", "out.dcm"});
    expectOnly(expected);
    for (const std::string &name : planted) EXPECT_EQ(getFile(work_ / name), stale) << name;
    const std::string decoded = other_ / "decoded.dcm";
    if (*compress) {
      ASSERT_TRUE(pxtest::decodeWith("dcmdrle", out(), decoded));
    }
    Image result;
    ASSERT_TRUE(pxtest::readImage(*compress ? decoded : out(), result));
    EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, kStrips, [](int, int) { return 0; }), result), "");
    pxtest::fs::remove(out());
    for (const std::string &name : planted) pxtest::fs::remove(work_ / name);
  }
}

// Any name works: an input named like a frame file is not lost to the
// clean-up, and a '#' (which ends a value in a dump) or a blank in the
// input's or the work directory's path changes nothing.
TEST_F(WorkDir, AnyFileNameWorks) {
  const Image img = rgb(3, 4);
  struct Case {
    std::string dir, input;
  } cases[] = {
      {"plain", "Skyvar.f.1.raw"},
      {"plain", "input"},
      {"plain", "x.dcm#1"},
      {"with #hash and blank", "in.dcm"},
      {"with #hash and blank", "Skyvar.f.0.raw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir + "/" + c.input);
    const std::string dir = other_ / c.dir;
    pxtest::fs::create_directories(dir);
    const std::string input = dir + "/" + c.input, output = dir + "/out #2.dcm";
    // Made under a plain name: the test's own dump cannot name a '#' path.
    ASSERT_TRUE(pxtest::writeImage(other_ / "made.dcm", img));
    pxtest::fs::rename(other_ / "made.dcm", input);
    const std::string before = getFile(input);
    const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", kCrop}, input, output);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(getFile(input), before);
    EXPECT_EQ(pxtest::filesIn(dir), (std::set<std::string>{c.input, "out #2.dcm"}));
    Image result;
    ASSERT_TRUE(pxtest::readImage(output, result));
    EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, kStrips, [](int, int) { return 0; }), result), "");
    pxtest::fs::remove_all(dir);
  }
}

TEST_F(WorkDir, EachFailureLeavesOnlyTheInputAndNoOutput) {
  struct Case {
    const char *name;
    const char *tool;    // replaced in the process directory, or empty
    std::string script;  // its body
    bool undecodable;    // an input that needs the repair
    const char *message;
  };
  const std::string calls = other_ / "calls";
  const std::vector<Case> cases = {
      {"dump2dcm fails", "dump2dcm", "exit 1", false, "pixscrub failed:  dump2dcm failed ( "},
      {"gdcmconv cannot repair", "", "", true, "Repair Unsuccessful; "},
      {"gdcmconv leaves a target and fails", "gdcmconv", "echo x > \"$4\"; exit 1", true, "Repair Unsuccessful; "},
      {"gdcmconv succeeds without repairing", "gdcmconv", "echo call >> '" + calls + "'; cp \"$3\" \"$4\"", true,
       "Repair successful;  retrying the anonymization"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::fs::remove_all(tools_.path());
    pxtest::fs::create_directories(tools_.path());
    pxtest::fs::remove(calls);
    if (c.undecodable)
      writeUndecodable();
    else
      ASSERT_TRUE(pxtest::writeImage(in(), rgb(3, 2)));
    putFile(out(), "an output of an earlier run");
    const std::string processDir = *c.tool ? processDirWith(c.tool, c.script) : pxtest::processDir();
    const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", kCrop}, in(), out(), processDir);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    expectOnly({"in.dcm"});
    // A repair that did not help is not tried again.
    if (pxtest::fs::exists(calls)) {
      EXPECT_EQ(getFile(calls), "call\n");
    }
  }
}

TEST_F(WorkDir, UndecodableImageIsRepairedOnceByGdcmconv) {
  // The stand-in "repairs" the undecodable input into a lossless JPEG file
  // of another image, as the real one rewrites what it can decode.
  const Image img = rgb(3, 3);
  const std::string native = other_ / "native.dcm", repaired = other_ / "repaired.dcm", calls = other_ / "calls";
  ASSERT_TRUE(pxtest::writeImage(native, img));
  ASSERT_EQ(sh("dcmcjpeg +e1 '" + native + "' '" + repaired + "'"), 0);
  writeUndecodable();
  const std::string processDir = processDirWith(
      "gdcmconv", "echo call >> '" + calls + "'; [ \"$1 $2\" = '--jpeg --check-meta' ] && cp '" + repaired + "' \"$4\"");
  const pxtest::Run run = pxtest::pixscrub({"-v", "--anonymize", "--clip-percent", kCrop}, in(), out(), processDir);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(getFile(calls), "call\n");
  EXPECT_NE(run.out.find("DICOM is invalid - will attempt to repair it\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Repair successful;  retrying the anonymization\n"), std::string::npos);
  auto count = [&](const std::string &text) {
    size_t n = 0;
    for (size_t pos = run.out.find(text); pos != std::string::npos; pos = run.out.find(text, pos + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("open input file "), 1u);
  EXPECT_EQ(count("preparing pixel data"), 3u);  // the failed first batch, then two batches
  expectOnly({"in.dcm", "out.dcm"});
  // The repaired copy was the run's own; the input is as it came, and the
  // output has the repaired file's syntax.
  EXPECT_EQ(pxtest::transferSyntaxOf(in()), UID_JPEG2000LosslessOnlyTransferSyntax);
  EXPECT_EQ(pxtest::transferSyntaxOf(out()), UID_JPEGProcess14SV1TransferSyntax);
  const std::string decoded = other_ / "decoded.dcm";
  ASSERT_TRUE(pxtest::decodeWith("dcmdjpeg", out(), decoded));
  Image result;
  ASSERT_TRUE(pxtest::readImage(decoded, result));
  EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, kStrips, [](int, int) { return 0; }), result), "");
}

// A later frame that does not decode is handled as a first one would be:
// its batch goes through the image, which finds it invalid, and the repair
// is tried.
TEST_F(WorkDir, LaterFrameThatDoesNotDecodeGetsTheRepair) {
  const std::string native = other_ / "native.dcm", calls = other_ / "calls";
  ASSERT_TRUE(pxtest::writeImage(native, rgb(3, 4)));
  ASSERT_EQ(sh("dcmcjpeg +e1 '" + native + "' '" + in() + "'"), 0);
  // The third frame's code stream loses its start marker.
  const std::string start("\xff\xd8\xff", 3);
  std::string file = getFile(in());
  const size_t last = file.rfind(start);
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(last, file.find(start));
  file.replace(last, 2, std::string(2, '\0'));
  putFile(in(), file);
  const std::string processDir = processDirWith("gdcmconv", "echo call >> '" + calls + "'; exit 1");
  const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", kCrop}, in(), out(), processDir);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("DICOM is invalid - will attempt to repair it\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Repair Unsuccessful; "), std::string::npos) << run.out;
  EXPECT_EQ(getFile(calls), "call\n");
  expectOnly({"in.dcm"});
}

// Runs in one directory or in two at once must not meet.
TEST(TwoRuns, AtOnceBothGiveTheirOwnFrames) {
  TempDir a, b;
  const Image imageA = rgb(200, 10), imageB = rgb(200, 20);
  for (const bool sameDirectory : {false, true}) {
    SCOPED_TRACE(sameDirectory ? "one directory" : "two directories");
    const std::string inA = a / "a.dcm", outA = a / "a.out";
    const std::string inB = (sameDirectory ? a : b) / "b.dcm", outB = (sameDirectory ? a : b) / "b.out";
    ASSERT_TRUE(pxtest::writeImage(inA, imageA));
    ASSERT_TRUE(pxtest::writeImage(inB, imageB));
    pxtest::Run runA, runB;
    std::thread first([&] { runA = pxtest::pixscrub({"--anonymize", "--clip-percent", kCrop}, inA, outA); });
    std::thread second([&] { runB = pxtest::pixscrub({"--anonymize", "--clip-percent", kCrop}, inB, outB); });
    first.join();
    second.join();
    ASSERT_EQ(runA.status, 0) << runA.out;
    ASSERT_EQ(runB.status, 0) << runB.out;
    for (const auto &[out, img] : {std::make_pair(outA, &imageA), std::make_pair(outB, &imageB)}) {
      Image result;
      ASSERT_TRUE(pxtest::readImage(out, result));
      EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(*img, kStrips, [](int, int) { return 0; }), result), "");
    }
    std::set<std::string> left = pxtest::filesIn(a.path()), right = pxtest::filesIn(b.path());
    left.insert(right.begin(), right.end());
    EXPECT_EQ(left, (std::set<std::string>{"a.dcm", "a.out", "b.dcm", "b.out"}));
    for (const std::string &f : {inA, outA, inB, outB}) pxtest::fs::remove(f);
  }
}

}  // namespace
