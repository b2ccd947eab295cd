// Frame batches end to end: native multi-frame images keep every frame, in
// order, at the image's bit depth; encapsulated images keep their transfer
// syntax and carry none of their original fragments; scaling with a clip
// region gives what the toolkit's dcmscale gives.

#include <string>
#include <vector>

#include "pixelpath_testutil.h"
#include "pixscrub/pixelpath.h"

namespace {

using pxtest::Image;
using pxtest::Rect;

TEST(BatchFrameCount, FirstFrameAloneThenAtMost128) {
  struct Case {
    Sint32 frames;
    std::vector<Sint32> batches;
  };
  const std::vector<Case> cases = {
      {1, {1}}, {2, {1, 1}}, {127, {1, 126}}, {129, {1, 128}}, {130, {1, 128, 1}}, {300, {1, 128, 128, 43}}};
  for (const Case &c : cases) {
    std::vector<Sint32> batches;
    for (Sint32 first = 1; first <= c.frames; first += batches.back())
      batches.push_back(batchFrameCount(first, c.frames, 640 * 480 * 3));
    EXPECT_EQ(batches, c.batches) << c.frames << " frames";
  }
}

// Large frames come in batches whose decoded frames fit the budget, a
// frame larger than all of it alone; every frame in one batch, in order.
TEST(BatchFrameCount, LargeFramesMakeBatchesThatFitTheBudget) {
  const unsigned long long mib = 1024 * 1024;
  for (const unsigned long long frameBytes : {3 * mib, 48 * mib, 96 * mib, kBatchDecodedBudget, 600 * mib}) {
    for (const Sint32 frames : {2, 16, 300}) {
      Sint32 first = 1;
      while (first <= frames) {
        const Sint32 count = batchFrameCount(first, frames, frameBytes);
        ASSERT_GE(count, 1);
        if (count > 1) {
          EXPECT_LE(count * frameBytes, kBatchDecodedBudget) << frameBytes << " x " << frames;
        }
        // Full batches but the last: as few batches as the budget allows.
        if (first > 1 && first + count <= frames) {
          EXPECT_TRUE((count + 1) * frameBytes > kBatchDecodedBudget || count == kMaxBatchFrames)
              << frameBytes << " x " << frames;
        }
        first += count;
      }
      EXPECT_EQ(first, frames + 1);
    }
  }
}

TEST(FrameCount, MissingZeroOrNegativeCountsAsOne) {
  const std::vector<std::pair<const char *, Sint32>> cases = {
      {NULL, 1}, {"0", 1}, {"-3", 1}, {"x", 1}, {"50", 50}};
  for (const auto &c : cases) {
    DcmDataset ds;
    if (c.first) ds.putAndInsertString(DCM_NumberOfFrames, c.first);
    EXPECT_EQ(frameCountOf(ds), c.second) << (c.first ? c.first : "missing");
  }
}

class Batches : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Each frame holds its own index, frame 0 all zeros (a dark first frame):
// at 16 bits allocated and 12 stored, and at 8 bits with frames of an odd
// number of bytes (whose values the toolkit pads to an even length).
TEST_F(Batches, NativeFramesKeepCountOrderValuesAndBitDepth) {
  struct Shape {
    int width, height, bitsAllocated, bitsStored;
    std::vector<int> frames;
  };
  const std::vector<Shape> shapes = {{32, 24, 16, 12, {1, 2, 129, 130, 300}}, {25, 25, 8, 8, {2, 130}}};
  for (const Shape &shape : shapes) {
    // Strips of two columns and rows; the kept region is the rest.
    const std::vector<Rect> strips = {{0, shape.width, 0, 2},
                                      {shape.width - 2, shape.width, 0, shape.height},
                                      {0, 2, 0, shape.height},
                                      {0, shape.width, shape.height - 2, shape.height}};
    const std::string crop = "2|2|" + std::to_string(shape.width - 2) + "|" + std::to_string(shape.height - 2);
    for (int frames : shape.frames) {
      SCOPED_TRACE(std::to_string(frames) + " frames of " + std::to_string(shape.bitsAllocated) + " bits");
      Image img;
      img.width = shape.width;
      img.height = shape.height;
      img.frames = frames;
      img.bitsAllocated = shape.bitsAllocated;
      img.bitsStored = shape.bitsStored;
      img.resize();
      img.fill([](int f, int, int, int) { return f; });
      const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm";
      ASSERT_TRUE(pxtest::writeImage(in, img));
      const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", crop}, in, out);
      ASSERT_EQ(run.status, 0) << run.out;
      Image result;
      ASSERT_TRUE(pxtest::readImage(out, result));
      EXPECT_EQ(result.bitsAllocated, shape.bitsAllocated);
      EXPECT_EQ(result.bitsStored, shape.bitsStored);
      DcmFileFormat ff;
      ASSERT_TRUE(ff.loadFile(out.c_str()).good());
      EXPECT_EQ(pxtest::intOf(ff.getDataset(), DCM_HighBit), shape.bitsStored - 1);
      EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, strips, [](int, int) { return 0; }), result), "");
    }
  }
}

struct Codec {
  const char *name;
  const char *encode;  // command before the two file names
  const char *decode;
  const char *transferSyntax;
  int tolerance;  // in the blanked strips and the kept region
};

// 3 frames of 128 x 96 RGB with fine detail, so that the compressors
// need several fragments per frame when their size is limited.
Image detailedRgb() {
  Image img;
  img.width = 128;
  img.height = 96;
  img.frames = 3;
  img.samples = 3;
  img.photometric = "RGB";
  img.resize();
  img.fill([](int f, int r, int c, int p) {
    return 30 + ((c * 37 + r * 91 + f * 53 + p * 17) ^ (c * r + f)) % 220;
  });
  return img;
}

TEST_F(Batches, EncapsulatedInputsKeepTransferSyntaxAndBlankEveryFrame) {
  const std::vector<Codec> codecs = {
      {"RLE", "dcmcrle", "dcmdrle", UID_RLELosslessTransferSyntax, 0},
      {"JPEG baseline", "dcmcjpeg +eb", "dcmdjpeg", UID_JPEGProcess1TransferSyntax, -1},
      {"JPEG lossless", "dcmcjpeg +e1", "dcmdjpeg", UID_JPEGProcess14SV1TransferSyntax, 0},
      {"JPEG lossless, fragments of 1 KB", "dcmcjpeg +e1 --fragment-size 1", "dcmdjpeg",
       UID_JPEGProcess14SV1TransferSyntax, 0},
      {"JPEG-LS", "dcmcjpls", "dcmdjpls", UID_JPEGLSLosslessTransferSyntax, 0},
  };
  // Strips on the 16-pixel grid of the JPEG blocks.
  const std::vector<Rect> strips = {{0, 128, 0, 16}, {112, 128, 0, 96}, {0, 16, 0, 96}, {0, 128, 80, 96}};
  const Image img = detailedRgb();
  const std::string native = dir_ / "native.dcm";
  ASSERT_TRUE(pxtest::writeImage(native, img));
  for (const Codec &codec : codecs) {
    SCOPED_TRACE(codec.name);
    const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm", decoded = dir_ / "decoded.dcm";
    ASSERT_EQ(sh(std::string(codec.encode) + " '" + native + "' '" + in + "'"), 0);
    ASSERT_EQ(pxtest::transferSyntaxOf(in), codec.transferSyntax);
    // What the input holds, decoded: the reference for the kept region.
    Image source;
    ASSERT_TRUE(pxtest::decodeWith(codec.decode, in, decoded));
    ASSERT_TRUE(pxtest::readImage(decoded, source));

    const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", "16|16|112|80"}, in, out);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(pxtest::transferSyntaxOf(out), codec.transferSyntax);

    // One item for the offset table and one per frame: no fragment of the
    // input (whatever their number) reaches the output.
    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(out.c_str()).good());
    DcmElement *element = NULL;
    ASSERT_TRUE(ff.getDataset()->findAndGetElement(DCM_PixelData, element).good());
    DcmPixelData *pixel = OFstatic_cast(DcmPixelData *, element);
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter *param = NULL;
    pixel->getOriginalRepresentationKey(xfer, param);
    DcmPixelSequence *sequence = NULL;
    ASSERT_TRUE(pixel->getEncapsulatedRepresentation(xfer, param, sequence).good());
    EXPECT_EQ(sequence->card(), 4u);

    Image result;
    ASSERT_TRUE(pxtest::decodeWith(codec.decode, out, decoded)) << "output does not decode";
    ASSERT_TRUE(pxtest::readImage(decoded, result));
    if (codec.tolerance >= 0) {
      EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(source, strips, [](int, int) { return 0; }), result), "");
    } else {
      // Lossy: the strips are black within a small tolerance; the kept
      // region still looks like the input.
      // The input is YBR_FULL_422 and so is the output: its chroma, halved
      // across, reaches the one column of each side strip next to the kept
      // region when decoded.
      const std::vector<Rect> clearOfChroma = {{0, 128, 0, 16}, {113, 128, 0, 96}, {0, 15, 0, 96}, {0, 128, 80, 96}};
      Image blackStrips = pxtest::blanked(result, clearOfChroma, [](int, int) { return 0; });
      EXPECT_EQ(pxtest::firstDifference(blackStrips, result, 6), "");
      double sum = 0;
      int count = 0;
      for (int f = 0; f < 3; f++)
        for (int r = 24; r < 72; r++)
          for (int c = 24; c < 104; c++)
            for (int p = 0; p < 3; p++, count++) sum += std::abs(result.at(f, r, c, p) - source.at(f, r, c, p));
      EXPECT_LT(sum / count, 12.0);
    }
  }
}

// A cine whose frames are all one picture comes out with all frames alike,
// in every transfer syntax: the first frame goes through the toolkit's
// image, the later ones (in batches, and in pieces within a batch) take
// another way wherever that gives the same samples, and must be coded
// exactly as the first.
TEST_F(Batches, FramesOfOnePictureComeOutAlike) {
  struct Case {
    const char *name;
    const char *encode;  // empty: native input
    int width, height, frames;
    std::vector<std::string> options;
  };
  const std::vector<std::string> rubOut = {"--anonymize", "--clip-percent", "16|16|112|80"};
  const std::vector<Case> cases = {
      {"native", "", 128, 96, 3, rubOut},
      {"RLE", "dcmcrle", 128, 96, 3, rubOut},
      {"JPEG lossless", "dcmcjpeg +e1 --fragment-size 1", 128, 96, 3, rubOut},
      {"JPEG-LS", "dcmcjpls", 128, 96, 3, rubOut},
      {"JPEG lossless written native", "dcmcjpeg +e1", 128, 96, 3,
       {"--write-xfer-little", "--clip-percent", "16|16|112|80"}},
      // Past a batch of 128 frames and several pieces of a batch.
      {"JPEG baseline cine", "dcmcjpeg +eb", 640, 480, 130, rubOut},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image img = pxtest::imageOf(c.width, c.height, c.frames, 3, "RGB");
    img.fill([](int, int r, int col, int p) { return 30 + ((col * 37 + r * 91 + p * 17) ^ (col * r)) % 220; });
    const std::string native = dir_ / "native.dcm", in = dir_ / "in.dcm", out = dir_ / "out.dcm";
    ASSERT_TRUE(pxtest::writeImage(native, img));
    ASSERT_EQ(sh(*c.encode ? std::string(c.encode) + " '" + native + "' '" + in + "'" : "cp '" + native + "' '" + in + "'"), 0);
    const pxtest::Run run = pxtest::pixscrub(c.options, in, out);
    ASSERT_EQ(run.status, 0) << run.out;

    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(out.c_str()).good());
    ASSERT_TRUE(ff.loadAllDataIntoMemory().good());
    DcmDataset *ds = ff.getDataset();
    EXPECT_EQ(pxtest::intOf(ds, DCM_NumberOfFrames), c.frames);
    std::vector<std::string> frames;
    if (DcmXfer(ds->getOriginalXfer()).isEncapsulated()) {
      DcmPixelSequence *sequence = pxtest::pixelItemsOf(ds, ds->getOriginalXfer());
      ASSERT_NE(sequence, nullptr);
      ASSERT_EQ(sequence->card(), static_cast<unsigned long>(c.frames) + 1);
      for (int f = 1; f <= c.frames; f++) {
        DcmPixelItem *item = NULL;
        Uint8 *bytes = NULL;
        ASSERT_TRUE(sequence->getItem(item, f).good());
        ASSERT_TRUE(item->getUint8Array(bytes).good());
        frames.emplace_back(reinterpret_cast<const char *>(bytes), item->getLength());
      }
    } else {
      const Uint8 *bytes = NULL;
      unsigned long length = 0;
      ASSERT_TRUE(ds->findAndGetUint8Array(DCM_PixelData, bytes, &length).good());
      const size_t frameBytes = static_cast<size_t>(c.width) * c.height * 3;
      ASSERT_GE(length, frameBytes * c.frames);
      for (int f = 0; f < c.frames; f++)
        frames.emplace_back(reinterpret_cast<const char *>(bytes) + f * frameBytes, frameBytes);
    }
    for (int f = 1; f < c.frames; f++) EXPECT_TRUE(frames[f] == frames[0]) << "frame " << f + 1;
  }
}

// Without de-identification the output transfer syntax options hold; a
// compressed input then becomes a native output whose frames are all there.
TEST_F(Batches, CompressedInputWrittenNativeOnRequest) {
  const Image img = detailedRgb();
  const std::string native = dir_ / "native.dcm", in = dir_ / "in.dcm", out = dir_ / "out.dcm";
  ASSERT_TRUE(pxtest::writeImage(native, img));
  ASSERT_EQ(sh("dcmcjpeg +e1 --fragment-size 1 '" + native + "' '" + in + "'"), 0);
  const pxtest::Run run = pxtest::pixscrub({"--write-xfer-little", "--clip-percent", "16|16|112|80"}, in, out);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(pxtest::transferSyntaxOf(out), UID_LittleEndianExplicitTransferSyntax);
  Image result;
  ASSERT_TRUE(pxtest::readImage(out, result));
  const std::vector<Rect> strips = {{0, 128, 0, 16}, {112, 128, 0, 96}, {0, 16, 0, 96}, {0, 128, 80, 96}};
  EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(img, strips, [](int, int) { return 0; }), result), "");
}

TEST_F(Batches, ScalingAClipRegionMatchesDcmscale) {
  Image img;
  img.width = 640;
  img.height = 480;
  img.resize();
  img.fill([](int, int r, int c, int) { return (c * 3 + r * 5) % 256; });
  const std::string in = dir_ / "in.dcm", out = dir_ / "out.dcm", reference = dir_ / "reference.dcm";
  ASSERT_TRUE(pxtest::writeImage(in, img));
  const std::vector<std::string> options = {"--scale-x-factor", "0.5", "--clip-region", "10", "10", "100", "100"};
  const pxtest::Run run = pxtest::pixscrub(options, in, out);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(sh("dcmscale --scale-x-factor 0.5 --clip-region 10 10 100 100 '" + in + "' '" + reference + "'"), 0);
  Image mine, theirs;
  ASSERT_TRUE(pxtest::readImage(out, mine));
  ASSERT_TRUE(pxtest::readImage(reference, theirs));
  EXPECT_EQ(mine.width, 50);
  EXPECT_EQ(pxtest::firstDifference(theirs, mine), "");
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(out.c_str()).good());
  EXPECT_EQ(pxtest::stringOf(ff.getDataset(), DCM_DerivationDescription), "Scaled rectangular image region");
}

}  // namespace
