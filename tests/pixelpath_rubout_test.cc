// The rub-out of burned-in regions, end to end on the built program: for
// each crop values text, exactly the samples of the blanked strips change
// in every frame and plane, to the fill value the image calls for, and
// nothing else.

#include <string>
#include <vector>

#include "pixelpath_testutil.h"

namespace {

using pxtest::Image;
using pxtest::Rect;

constexpr int W = 640, H = 480;

// 640 x 480, 8 bits, no sample equal to 0 or 255 (the two fill values).
Image grey8(int frames = 1) {
  Image img;
  img.width = W;
  img.height = H;
  img.frames = frames;
  img.resize();
  img.fill([](int f, int r, int c, int) { return 1 + (c * 7 + r * 13 + f * 31) % 253; });
  return img;
}

class RubOut : public ::testing::Test {
 protected:
  // Scrubs img with the options; the output's pixels.
  Image scrub(const Image &img, const std::vector<std::string> &options) {
    const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm";
    EXPECT_TRUE(pxtest::writeImage(in, img));
    const pxtest::Run run = pxtest::pixscrub(options, in, out);
    EXPECT_EQ(run.status, 0) << run.out;
    Image result;
    EXPECT_TRUE(pxtest::readImage(out, result)) << run.out;
    return result;
  }

  TempDir dir_;
};

struct CropCase {
  const char *crop;
  std::vector<Rect> blank;  // on 640 x 480
};

TEST_F(RubOut, ExactlyTheStripsOfTheCropValuesAreBlanked) {
  const std::vector<CropCase> cases = {
      // The worked example: kept columns 64-575 and rows 48-431.
      {"10%|10%|90%|90%", {{0, 640, 0, 48}, {576, 640, 0, 480}, {0, 64, 0, 480}, {0, 640, 432, 480}}},
      // A strip of one column or row on the right or bottom stays.
      {"0|0|639|479", {}},
      {"0|0|638|478", {{638, 640, 0, 480}, {0, 640, 478, 480}}},
      // A top beyond the height becomes a tenth of the rows.
      {"0|600|640|480", {{0, 640, 0, 48}}},
      // A left beyond the width becomes 0, and the width reaches the edge.
      {"700|0|800|100", {{0, 640, 100, 480}}},
      // Negative values: left 0, top a tenth, the rest to the edges.
      {"-5|-5|-10|-10", {{0, 640, 0, 48}}},
      // Numbers far out of range saturate instead of wrapping.
      {"1e30|1e30|1e30|1e30", {{0, 640, 0, 48}}},
      {"-1e30|10|1e30|100", {{0, 640, 0, 10}, {0, 640, 100, 480}}},
      // Only decimals are numbers: nan, inf and hexadecimal give 0; a kept
      // rectangle of no size blanks everything.
      {"nan|nan|nan|nan", {{0, 640, 0, 480}}},
      {"12.5%|0x10|inf|90", {{0, 80, 0, 480}, {0, 640, 90, 480}}},
      // Fields after the fourth are not read.
      {"10|10|90|90|50%", {{0, 640, 0, 10}, {90, 640, 0, 480}, {0, 10, 0, 480}, {0, 640, 90, 480}}},
  };
  const Image input = grey8();
  for (const CropCase &c : cases) {
    SCOPED_TRACE(c.crop);
    const Image out = scrub(input, {"--anonymize", "--clip-percent", c.crop});
    EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(input, c.blank, [](int, int) { return 0; }), out), "");
  }
}

// The fill value follows the photometric interpretation and the sample
// type: all bits set for MONOCHROME1, 0 otherwise, in every plane.
TEST_F(RubOut, FillValueFollowsPhotometricInterpretationAndSampleType) {
  struct FillCase {
    const char *name;
    const char *photometric;
    int bits, signedness, samples, planar;
    int32_t fill;
  };
  const std::vector<FillCase> cases = {
      {"MONOCHROME1 8-bit", "MONOCHROME1", 8, 0, 1, 0, 255},
      {"MONOCHROME2 signed 16-bit", "MONOCHROME2", 16, 1, 1, 0, 0},
      {"MONOCHROME1 signed 16-bit", "MONOCHROME1", 16, 1, 1, 0, -1},
      {"MONOCHROME1 unsigned 16-bit", "MONOCHROME1", 16, 0, 1, 0, 65535},
      {"RGB by pixel", "RGB", 8, 0, 3, 0, 0},
      {"RGB by plane", "RGB", 8, 0, 3, 1, 0},
  };
  const std::vector<Rect> strips = {{0, 640, 0, 48}, {576, 640, 0, 480}, {0, 64, 0, 480}, {0, 640, 432, 480}};
  for (const FillCase &c : cases) {
    SCOPED_TRACE(c.name);
    Image img;
    img.width = W;
    img.height = H;
    img.frames = 2;
    img.samples = c.samples;
    img.planarConfiguration = c.planar;
    img.photometric = c.photometric;
    img.bitsAllocated = img.bitsStored = c.bits;
    img.pixelRepresentation = c.signedness;
    img.resize();
    img.fill([&](int f, int r, int col, int p) {
      // Never 0 or the fill values of either sign.
      if (c.bits == 8) return 1 + (col * 7 + r * 13 + f * 31 + p * 50) % 253;
      const int v = (col * 37 + r * 101 + f * 7) % 30000 + 2;
      return c.signedness ? (v % 2 ? v : -v) : v;
    });
    const Image out = scrub(img, {"--anonymize", "--clip-percent", "10%|10%|90%|90%"});
    EXPECT_EQ(out.planarConfiguration, c.planar);
    EXPECT_EQ(out.pixelRepresentation, c.signedness);
    EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, strips, [&](int, int) { return c.fill; }), out), "");
  }
}

// --bg-color fills each frame and plane with its own first sample.
TEST_F(RubOut, BackgroundColourTakesEachFramesOwnCorner) {
  Image img;
  img.width = W;
  img.height = H;
  img.frames = 3;
  img.samples = 3;
  img.photometric = "RGB";
  img.resize();
  img.fill([](int f, int r, int c, int p) {
    if (r == 0 && c == 0) return 10 + 70 * f + 20 * p;
    return 1 + (c * 7 + r * 13 + f * 31 + p * 50) % 9;  // never a corner value
  });
  const Image out = scrub(img, {"--anonymize", "--bg-color", "--clip-percent", "10%|10%|90%|90%"});
  const std::vector<Rect> strips = {{0, 640, 0, 48}, {576, 640, 0, 480}, {0, 64, 0, 480}, {0, 640, 432, 480}};
  EXPECT_EQ(pxtest::firstDifference(
                pxtest::blanked(img, strips, [](int f, int p) { return 10 + 70 * f + 20 * p; }), out),
            "");
}

// --last-region blanks a band from the lowest row with content down, each
// frame on its own, and only while the bottom strip is active.
TEST_F(RubOut, LastRegionBandStartsAboveEachFramesLowestContent) {
  Image img = grey8(2);
  // Content reaches row 400 in frame 0 and row 300 in frame 1; below it
  // the frames hold the fill value.
  img.fill([&](int f, int r, int c, int) { return r > (f == 0 ? 400 : 300) ? 0 : 1 + (c * 7 + r * 13) % 253; });
  struct BandCase {
    const char *lastRegion;
    const char *crop;
    std::vector<int> bandStart;  // per frame; -1 for no band
  };
  const std::vector<BandCase> cases = {
      // Rows R - 1 - n to the bottom: 394 and 294.
      {"5", "0|0|640|440", {394, 294}},
      // 10% of 480 rows is 48: 351 and 251.
      {"10%", "0|0|640|440", {351, 251}},
      // "12.5" reads as 12.
      {"12.5", "0|0|640|440", {387, 287}},
      // The kept rectangle reaches row 478: the bottom strip is inactive,
      // so there is no band either.
      {"5", "0|0|640|479", {-1, -1}},
  };
  for (const BandCase &c : cases) {
    SCOPED_TRACE(std::string(c.lastRegion) + " with " + c.crop);
    const Image out = scrub(img, {"--anonymize", "--last-region", c.lastRegion, "--clip-percent", c.crop});
    Image expected = img;
    for (int f = 0; f < 2; f++) {
      const int from = c.bandStart[f] >= 0 ? c.bandStart[f] : (std::string(c.crop) == "0|0|640|440" ? 440 : 480);
      for (int r = from; r < H; r++)
        for (int col = 0; col < W; col++) expected.at(f, r, col) = 0;
    }
    EXPECT_EQ(pxtest::firstDifference(expected, out), "");
  }
}

// Every frame of a multi-frame image comes out as it would alone, whatever
// the layout: the frames after the first are taken as stored where that
// gives the same samples, and through the toolkit's image otherwise. The
// first frame holds only small values; the later ones values that a
// narrower Bits Stored, a rescale, a sign or a colour model would change.
TEST_F(RubOut, EveryFrameComesOutAsItWouldAlone) {
  struct LayoutCase {
    const char *name;
    const char *photometric;
    int samples, planar, bitsStored, signedness;
    std::string extra;  // dump lines
  };
  const std::vector<LayoutCase> cases = {
      {"RGB by pixel", "RGB", 3, 0, 8, 0, ""},
      {"RGB by plane", "RGB", 3, 1, 8, 0, ""},
      {"MONOCHROME2", "MONOCHROME2", 1, 0, 8, 0, ""},
      {"MONOCHROME1", "MONOCHROME1", 1, 0, 8, 0, ""},
      {"7 bits stored", "MONOCHROME2", 1, 0, 7, 0, ""},
      {"signed", "MONOCHROME2", 1, 0, 8, 1, ""},
      {"rescaled", "MONOCHROME2", 1, 0, 8, 0, "(0028,1052) DS [-20]\n(0028,1053) DS [3]\n(0028,1054) LO [US]\n"},
      {"YBR_FULL", "YBR_FULL", 3, 0, 8, 0, ""},
  };
  constexpr int kFrames = 3, kSide = 40;
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.name);
    Image img = pxtest::imageOf(kSide, kSide, kFrames, c.samples, c.photometric, 8, c.bitsStored, c.signedness,
                                c.planar);
    img.fill([&](int f, int r, int col, int p) {
      const int v = f == 0 ? 1 + (col + r + p) % 50 : (col * 37 + r * 11 + f * 101 + p * 29) % 256;
      return c.signedness ? static_cast<int8_t>(v) : v;
    });
    const std::vector<std::string> options = {"--anonymize", "--clip-percent", "10%|10%|90%|90%"};
    const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm";
    ASSERT_TRUE(pxtest::writeImage(in, img, c.extra));
    const pxtest::Run run = pxtest::pixscrub(options, in, out);
    ASSERT_EQ(run.status, 0) << run.out;
    Image all;
    ASSERT_TRUE(pxtest::readImage(out, all));
    for (int f = 0; f < kFrames; f++) {
      SCOPED_TRACE("frame " + std::to_string(f));
      Image single = img;
      single.frames = 1;
      single.values.assign(img.values.begin() + static_cast<std::ptrdiff_t>(img.index(f, 0, 0, 0)),
                           img.values.begin() + static_cast<std::ptrdiff_t>(img.index(f, 0, 0, 0) +
                                                                            img.values.size() / kFrames));
      ASSERT_TRUE(pxtest::writeImage(in, single, c.extra));
      const pxtest::Run alone = pxtest::pixscrub(options, in, out);
      ASSERT_EQ(alone.status, 0) << alone.out;
      Image expected;
      ASSERT_TRUE(pxtest::readImage(out, expected));
      Image got = all;
      got.frames = 1;
      got.values.assign(all.values.begin() + static_cast<std::ptrdiff_t>(all.index(f, 0, 0, 0)),
                        all.values.begin() + static_cast<std::ptrdiff_t>(all.index(f, 0, 0, 0) +
                                                                         all.values.size() / kFrames));
      EXPECT_EQ(pxtest::firstDifference(expected, got), "");
    }
  }
}

}  // namespace

// A bit map (1-bit samples, as segmentations store them) stays a bit map:
// its strips are cleared bit by bit, across the byte and frame ends that
// the packed samples share, and every kept bit is as it was.
TEST_F(RubOut, ABitMapKeepsOneBitASample) {
  const int W = 13, H = 7, frames = 3;  // 91 bits a frame: frames share bytes
  std::vector<Uint8> bits((W * H * frames + 7) / 8 + 1, 0);
  auto set = [](int f, int r, int c) { return (f + r * 3 + c) % 4 != 0; };
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        const int i = (f * H + r) * W + c;
        if (set(f, r, c)) bits[i / 8] |= static_cast<Uint8>(1u << (i % 8));
      }
  const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm";
  {
    DcmFileFormat ff;
    DcmDataset *ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_SegmentationStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.77");
    ds->putAndInsertString(DCM_PatientName, "Doe^John");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertString(DCM_NumberOfFrames, "3");
    ds->putAndInsertUint16(DCM_Rows, H);
    ds->putAndInsertUint16(DCM_Columns, W);
    ds->putAndInsertUint16(DCM_BitsAllocated, 1);
    ds->putAndInsertUint16(DCM_BitsStored, 1);
    ds->putAndInsertUint16(DCM_HighBit, 0);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertUint8Array(DCM_PixelData, bits.data(), static_cast<unsigned long>(bits.size()));
    ASSERT_TRUE(ff.saveFile(in.c_str(), EXS_LittleEndianExplicit).good());
  }
  // Keeps columns 2 to 9 and rows 1 to 4.
  const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", "2|1|10|5"}, in, out);
  ASSERT_EQ(run.status, 0) << run.out;

  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(out.c_str()).good());
  DcmDataset *ds = ff.getDataset();
  EXPECT_EQ(pxtest::intOf(ds, DCM_BitsAllocated), 1);
  EXPECT_EQ(pxtest::intOf(ds, DCM_BitsStored), 1);
  EXPECT_EQ(pxtest::intOf(ds, DCM_HighBit), 0);
  const Uint8 *result = NULL;
  unsigned long length = 0;
  ASSERT_TRUE(ds->findAndGetUint8Array(DCM_PixelData, result, &length).good());
  ASSERT_GE(length, static_cast<unsigned long>((W * H * frames + 7) / 8));
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        const int i = (f * H + r) * W + c;
        const bool kept = c >= 2 && c < 10 && r >= 1 && r < 5;
        EXPECT_EQ((result[i / 8] >> (i % 8)) & 1, kept && set(f, r, c) ? 1 : 0)
            << "frame " << f << " row " << r << " column " << c;
      }
}

// Native YBR_FULL_422 (each pair of pixels stored as Y1 Y2 Cb Cr) stays in
// its layout, in every frame: a blanked pixel's luma becomes 0 and a pair
// with a blanked pixel becomes grey (Cb = Cr = 128), also a pair that the
// kept region's edge splits, since its shared chroma is partly the blanked
// pixel's. Every other stored sample is as it was.
TEST_F(RubOut, HalvedChromaIsBlankedInItsOwnLayout) {
  const int W = 10, H = 7, frames = 3;
  auto sample = [](int f, int r, int pair, int s) { return static_cast<Uint8>(1 + (f * 7 + r * 11 + pair * 5 + s * 37) % 250); };
  std::vector<Uint8> stored(static_cast<size_t>(W) * H * 2 * frames);
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < H; r++)
      for (int p = 0; p < W / 2; p++)
        for (int s = 0; s < 4; s++) stored[((static_cast<size_t>(f) * H + r) * (W / 2) + p) * 4 + s] = sample(f, r, p, s);
  const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm";
  {
    DcmFileFormat ff;
    DcmDataset *ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_UltrasoundMultiframeImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.78");
    ds->putAndInsertString(DCM_PatientName, "Doe^John");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 3);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL_422");
    ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    ds->putAndInsertString(DCM_NumberOfFrames, "3");
    ds->putAndInsertUint16(DCM_Rows, H);
    ds->putAndInsertUint16(DCM_Columns, W);
    ds->putAndInsertUint16(DCM_BitsAllocated, 8);
    ds->putAndInsertUint16(DCM_BitsStored, 8);
    ds->putAndInsertUint16(DCM_HighBit, 7);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertUint8Array(DCM_PixelData, stored.data(), static_cast<unsigned long>(stored.size()));
    ASSERT_TRUE(ff.saveFile(in.c_str(), EXS_LittleEndianExplicit).good());
  }
  // Keeps columns 3 to 7 (the pair of columns 2 and 3 is split) and rows 1
  // to 4.
  const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", "3|1|8|5"}, in, out);
  ASSERT_EQ(run.status, 0) << run.out;

  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(out.c_str()).good());
  DcmDataset *ds = ff.getDataset();
  EXPECT_EQ(ds->getOriginalXfer(), EXS_LittleEndianExplicit);
  OFString photometric;
  ds->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  EXPECT_EQ(photometric, "YBR_FULL_422");
  EXPECT_EQ(pxtest::intOf(ds, DCM_SamplesPerPixel), 3);
  EXPECT_EQ(pxtest::intOf(ds, DCM_PlanarConfiguration), 0);
  EXPECT_EQ(pxtest::intOf(ds, DCM_BitsAllocated), 8);
  const Uint8 *result = NULL;
  unsigned long length = 0;
  ASSERT_TRUE(ds->findAndGetUint8Array(DCM_PixelData, result, &length).good());
  ASSERT_EQ(length, stored.size());
  auto kept = [](int r, int c) { return c >= 3 && c < 8 && r >= 1 && r < 5; };
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < H; r++)
      for (int p = 0; p < W / 2; p++) {
        const Uint8 *pair = result + ((static_cast<size_t>(f) * H + r) * (W / 2) + p) * 4;
        const bool grey = !kept(r, 2 * p) || !kept(r, 2 * p + 1);
        const std::string where = "frame " + std::to_string(f) + " row " + std::to_string(r) + " pair " + std::to_string(p);
        EXPECT_EQ(pair[0], kept(r, 2 * p) ? sample(f, r, p, 0) : 0) << where;
        EXPECT_EQ(pair[1], kept(r, 2 * p + 1) ? sample(f, r, p, 1) : 0) << where;
        EXPECT_EQ(pair[2], grey ? 128 : sample(f, r, p, 2)) << where;
        EXPECT_EQ(pair[3], grey ? 128 : sample(f, r, p, 3)) << where;
      }
}
