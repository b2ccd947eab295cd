// JPEG 2000 images through the real pixscrub: GDCM's and pydicom's files,
// frames in one fragment or several, both JPEG 2000 syntaxes. Each is
// scrubbed without the gdcmconv repair, leaves in its own transfer syntax
// and, decoded by GDCM, holds zeros in its strips and the input's samples
// everywhere else. The colour-conversion option of the command line
// reaches the decoders.

#include <string>
#include <vector>

#include "pixelpath_testutil.h"

namespace {

using pxtest::Image;
using pxtest::Rect;

const std::string kPydicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// The four strips around the kept rectangle of a crop text
// "left|top|right|bottom".
std::vector<Rect> stripsAround(int width, int height, int left, int top, int right, int bottom) {
  return {{0, width, 0, top}, {right, width, 0, height}, {0, left, 0, height}, {0, width, bottom, height}};
}

Image cine(int width, int height, int frames, int samples, const char *photometric) {
  Image img = pxtest::imageOf(width, height, frames, samples, photometric);
  img.fill([](int f, int r, int c, int p) { return 1 + static_cast<int32_t>((r * 7919u + c * 104729u + p * 31u + f * 13u) % 254u); });
  return img;
}

struct Input {
  const char *name;
  std::string make;  // shell command over $NATIVE and $IN; empty: the pydicom file of name
  Image image;
  const char *crop;
  int left, top, right, bottom;
  bool fragmented;  // a frame of the input in several fragments
};

void PrintTo(const Input &input, std::ostream *out) { *out << input.name; }

class J2KInputs : public testing::TestWithParam<Input> {};

TEST_P(J2KInputs, ScrubbedInTheirOwnSyntax) {
  const Input &c = GetParam();
  TempDir dir;
  const std::string native = dir / "native.dcm", in = dir / "in.dcm", out = dir / "out.dcm";
  if (c.make.empty()) {
    std::filesystem::copy_file(kPydicom + c.name, in);
  } else {
    ASSERT_TRUE(pxtest::writeImage(native, c.image));
    ASSERT_EQ(sh("NATIVE='" + native + "' IN='" + in + "'; " + c.make + " > /dev/null 2>&1"), 0);
  }
  const std::string syntax = pxtest::transferSyntaxOf(in);
  ASSERT_TRUE(syntax == UID_JPEG2000LosslessOnlyTransferSyntax || syntax == UID_JPEG2000TransferSyntax) << syntax;

  const pxtest::Run run = pxtest::pixscrub({"--anonymize", "--clip-percent", c.crop}, in, out);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("DICOM is invalid"), std::string::npos) << run.out;
  EXPECT_EQ(pxtest::transferSyntaxOf(out), syntax);

  Image before, after;
  ASSERT_EQ(sh("gdcmconv -w '" + in + "' '" + (dir / "in.raw.dcm") + "'"), 0);
  ASSERT_EQ(sh("gdcmconv -w '" + out + "' '" + (dir / "out.raw.dcm") + "'"), 0);
  ASSERT_TRUE(pxtest::readImage(dir / "in.raw.dcm", before));
  ASSERT_TRUE(pxtest::readImage(dir / "out.raw.dcm", after));
  const std::vector<Rect> strips = stripsAround(before.width, before.height, c.left, c.top, c.right, c.bottom);
  EXPECT_EQ(pxtest::firstDifference(pxtest::blanked(before, strips, [](int, int) { return 0; }), after), "");

  // One fragment per frame behind an empty offset table.
  DcmFileFormat input, output;
  ASSERT_TRUE(input.loadFile(in.c_str()).good() && output.loadFile(out.c_str()).good());
  const E_TransferSyntax xfer = DcmXfer(syntax.c_str()).getXfer();
  DcmPixelSequence *inputItems = pxtest::pixelItemsOf(input.getDataset(), xfer),
                   *items = pxtest::pixelItemsOf(output.getDataset(), xfer);
  ASSERT_TRUE(inputItems && items);
  EXPECT_EQ(inputItems->card() > static_cast<unsigned long>(before.frames) + 1, c.fragmented);
  EXPECT_EQ(items->card(), static_cast<unsigned long>(before.frames) + 1);
  DcmPixelItem *table = NULL;
  ASSERT_TRUE(items->getItem(table, 0).good());
  EXPECT_EQ(table->getLength(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, J2KInputs,
    testing::Values(
        Input{"RgbCine", "gdcmconv --j2k \"$NATIVE\" \"$IN\"", cine(64, 48, 4, 3, "RGB"), "8|8|56|40", 8, 8, 56, 40, false},
        // Batches of frames {1}, {2-129} and {130-131}.
        Input{"GreyCineOf131Frames", "gdcmconv --j2k \"$NATIVE\" \"$IN\"", cine(40, 30, 131, 1, "MONOCHROME2"),
              "4|3|36|27", 4, 3, 36, 27, false},
        Input{"OneFrameInFragments", "gdcmconv --j2k \"$NATIVE\" \"$IN.j2k\" && gdcmconv --split 2000 \"$IN.j2k\" \"$IN\"",
              cine(200, 150, 1, 3, "RGB"), "20|10|180|140", 20, 10, 180, 140, true},
        Input{"LossyOrLosslessSyntax", "gdcmconv --j2k --lossy --irreversible \"$NATIVE\" \"$IN\"",
              cine(64, 48, 3, 3, "RGB"), "8|8|56|40", 8, 8, 56, 40, false},
        // YBR_RCT in a JP2 file: decoded to RGB, written back as RGB.
        Input{"GDCMJ2K_TextGBR.dcm", "", Image(), "40|40|360|360", 40, 40, 360, 360, false},
        Input{"MR_small_jp2klossless.dcm", "", Image(), "4|4|60|60", 4, 4, 60, 60, false}),
    [](const testing::TestParamInfo<Input> &info) {
      std::string name = info.param.name;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// YCbCr samples narrower than their words draw the decoders' warning that
// a colour conversion would probably fail, unless the command line said
// never to convert.
TEST(J2KColourConversion, NeverSilencesTheBitDepthWarning) {
  TempDir dir;
  const std::string native = dir / "native.dcm", in = dir / "in.dcm", out = dir / "out.dcm";
  Image img = cine(32, 24, 1, 3, "YBR_FULL");
  img.bitsAllocated = 16;
  img.bitsStored = 12;
  ASSERT_TRUE(pxtest::writeImage(native, img));
  ASSERT_EQ(sh("gdcmconv --j2k '" + native + "' '" + in + "'"), 0);
  for (const bool never : {false, true}) {
    SCOPED_TRACE(never ? "--conv-never" : "default conversion");
    std::vector<std::string> args = {"-v", "--anonymize", "--clip-percent", "2|2|30|22"};
    if (never) args.push_back("--conv-never");
    const pxtest::Run run = pxtest::pixscrub(args, in, out);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("W: BitsStored < BitsAllocated for JPEG compressed image with YCbCr color model") !=
                  std::string::npos,
              !never)
        << run.out;
  }
}

}  // namespace
