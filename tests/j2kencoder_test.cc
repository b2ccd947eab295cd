// The JPEG 2000 encoder codecs through the toolkit's codec list: native
// images of every layout the scrubber meets, encoded into both JPEG 2000
// syntaxes, come back bit for bit through GDCM and, fragment by fragment,
// through Grok (which shares no code with OpenJPEG); what the encoders
// refuse they refuse with the data set as it was; the derivation they
// record.
#include <sstream>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "jpeg2000/djdecj2k.h"
#include "jpeg2000/djencj2k.h"
#include "jpeg2000/djregj2k.h"
#include "pixelpath_testutil.h"

namespace {

using Bytes = std::vector<Uint8>;
using pxtest::Image;

// Both sides registered as the scrubber registers them.
class Registered : public testing::Environment {
 public:
  void SetUp() override {
    DJDecoderRegistrationJ2K::registerCodecs(EDC_photometricInterpretation, EUC_never, EPC_default, OFFalse);
    DJEncoderRegistrationJ2K::registerCodecs(ECC_lossyYCbCr, EUC_never, OFTrue, 0, 0, 0, OFFalse, ESS_444, OFFalse,
                                             OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, OFTrue, OFFalse, OFFalse, OFFalse,
                                             OFTrue);
  }
  void TearDown() override {
    DJDecoderRegistrationJ2K::cleanup();
    DJEncoderRegistrationJ2K::cleanup();
  }
};
const testing::Environment *const kRegistered = testing::AddGlobalTestEnvironment(new Registered);

struct Fixture {
  const char *name;
  int width, height, frames, samples, bitsAllocated, bitsStored, pixelRepresentation, planar;
  const char *photometric;
};

void PrintTo(const Fixture &f, std::ostream *out) { *out << f.name; }

Image imageOf(const Fixture &f) {
  Image img = pxtest::imageOf(f.width, f.height, f.frames, f.samples, f.photometric, f.bitsAllocated, f.bitsStored,
                              f.pixelRepresentation, f.planar);
  // Every value of the stored range, negative ones included when signed,
  // spread over frames, rows and planes.
  const int32_t span = 1 << f.bitsStored, low = f.pixelRepresentation ? -(span / 2) : 0;
  img.fill([&](int fr, int r, int c, int p) {
    return low + static_cast<int32_t>((static_cast<uint32_t>(fr * 7919 + r * 613 + c * 97 + p * 31337) * 2654435761u) %
                                      static_cast<uint32_t>(span));
  });
  return img;
}

Bytes itemBytes(DcmPixelSequence *seq, unsigned long i) {
  DcmPixelItem *item = NULL;
  Uint8 *data = NULL;
  if (seq->getItem(item, i).bad() || item->getUint8Array(data).bad() || !data) return Bytes();
  return Bytes(data, data + item->getLength());
}

// The planes of frame f of img as Grok writes raw output: plane after
// plane, samples little endian.
std::string planesOf(const Image &img, int f) {
  std::string out;
  for (int p = 0; p < img.samples; p++)
    for (int r = 0; r < img.height; r++)
      for (int c = 0; c < img.width; c++)
        for (int b = 0; b < img.bitsAllocated / 8; b++)
          out += static_cast<char>((static_cast<uint32_t>(img.at(f, r, c, p)) >> (8 * b)) & 0xff);
  return out;
}

// The data set as printed, every value in full, and its native pixels.
std::string stateOf(DcmDataset *ds) {
  std::ostringstream out;
  ds->print(out);
  const Uint8 *pixels = NULL;
  unsigned long length = 0;
  if (ds->findAndGetUint8Array(DCM_PixelData, pixels, &length).good() && pixels)
    out << std::string(reinterpret_cast<const char *>(pixels), length);
  return out.str();
}

class RoundTrip : public testing::TestWithParam<Fixture> {};

TEST_P(RoundTrip, BothSyntaxesDecodeBitExactInGdcmAndGrok) {
  const Fixture &f = GetParam();
  const Image img = imageOf(f);
  TempDir dir;
  const std::string native = dir / "native.dcm";
  ASSERT_TRUE(pxtest::writeImage(native, img));
  std::vector<Bytes> fragmentsOf[2];
  for (int s = 0; s < 2; s++) {
    const E_TransferSyntax xfer = s == 0 ? EXS_JPEG2000LosslessOnly : EXS_JPEG2000;
    SCOPED_TRACE(DcmXfer(xfer).getXferName());
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(native.c_str()).good());
    DcmDataset *ds = file.getDataset();
    const OFCondition result = ds->chooseRepresentation(xfer, NULL);
    ASSERT_TRUE(result.good()) << result.text();
    const std::string encoded = dir / "encoded.dcm";
    ASSERT_TRUE(file.saveFile(encoded.c_str(), xfer).good());

    // The pixel module as it was: the codestreams hold the samples at
    // Bits Allocated, signed when the data set says so.
    EXPECT_EQ(pxtest::stringOf(ds, DCM_PhotometricInterpretation), f.photometric);
    EXPECT_EQ(pxtest::intOf(ds, DCM_BitsStored), f.bitsStored);
    EXPECT_EQ(pxtest::intOf(ds, DCM_HighBit), f.bitsStored - 1);
    EXPECT_EQ(pxtest::intOf(ds, DCM_PixelRepresentation), f.pixelRepresentation);
    if (f.samples > 1) {
      EXPECT_EQ(pxtest::intOf(ds, DCM_PlanarConfiguration), f.planar);
    }

    // An empty offset table, then one fragment per frame.
    DcmPixelSequence *seq = pxtest::pixelItemsOf(ds, xfer);
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(seq->card(), static_cast<unsigned long>(f.frames) + 1);
    EXPECT_TRUE(itemBytes(seq, 0).empty());
    for (int fr = 0; fr < f.frames; fr++) {
      const Bytes cs = itemBytes(seq, fr + 1);
      ASSERT_GT(cs.size(), 42u);
      EXPECT_EQ(cs[42], (f.pixelRepresentation ? 0x80 : 0) | (f.bitsAllocated - 1)) << "the first component's Ssiz";
      fragmentsOf[s].push_back(cs);
      const std::string j2k = dir / "frame.j2k", raw = dir / "frame.rawl";
      putFile(j2k, std::string(cs.begin(), cs.end()));
      std::filesystem::remove(raw);
      ASSERT_EQ(sh("grk_decompress -i '" + j2k + "' -o '" + raw + "' > /dev/null 2>&1"), 0) << "frame " << fr;
      EXPECT_TRUE(getFile(raw) == planesOf(img, fr)) << "frame " << fr << " through Grok";
    }

    const std::string decoded = dir / "decoded.dcm";
    ASSERT_EQ(sh("gdcmconv -w '" + encoded + "' '" + decoded + "'"), 0);
    Image back;
    ASSERT_TRUE(pxtest::readImage(decoded, back));
    EXPECT_EQ(pxtest::firstDifference(img, back), "") << "through gdcmconv -w";
  }
  // Mode and quality never reach the codestream.
  EXPECT_TRUE(fragmentsOf[0] == fragmentsOf[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Images, RoundTrip,
    testing::Values(Fixture{"Grey8", 61, 37, 1, 1, 8, 8, 0, 0, "MONOCHROME2"},
                    Fixture{"Grey16Stored12", 40, 33, 1, 1, 16, 12, 0, 0, "MONOCHROME2"},
                    Fixture{"Signed16Negative", 31, 20, 1, 1, 16, 16, 1, 0, "MONOCHROME2"},
                    Fixture{"Rgb8ByPixel", 32, 24, 1, 3, 8, 8, 0, 0, "RGB"},
                    // Every frame rearranged on its own.
                    Fixture{"Rgb8ByPlaneThreeFrames", 32, 24, 3, 3, 8, 8, 0, 1, "RGB"},
                    Fixture{"YbrFull", 30, 22, 1, 3, 8, 8, 0, 0, "YBR_FULL"},
                    Fixture{"Grey8ThreeFrames", 40, 30, 3, 1, 8, 8, 0, 0, "MONOCHROME1"}),
    [](const testing::TestParamInfo<Fixture> &info) { return info.param.name; });

// ---------------------------------------------------------------------------

TEST(J2KEncoder, RefusesWithTheDataSetAsItWas) {
  TempDir dir;
  const Fixture grey = {"", 16, 8, 1, 1, 8, 8, 0, 0, "MONOCHROME2"};
  const Fixture rgbByPlane = {"", 16, 8, 2, 3, 8, 8, 0, 1, "RGB"};
  struct Case {
    const char *name;
    Fixture image;
    std::vector<std::pair<DcmTagKey, const char *>> written;  // over the image's attributes
    const char *condition;
    const char *logged;
  } cases[] = {
      {"YBR_FULL_422", {"", 16, 8, 1, 3, 8, 8, 0, 0, "YBR_FULL"}, {{DCM_PhotometricInterpretation, "YBR_FULL_422"}},
       "Illegal parameter", "True lossless encoder: Photometric interpretation not supported: YBR_FULL_422"},
      {"PALETTE COLOR", grey, {{DCM_PhotometricInterpretation, "PALETTE COLOR"}},
       "Pixel representation cannot be changed", "True lossless encoder: Error encoding frame"},
      // Rearranged to colour-by-pixel before the compressor refuses: the
      // frames must be colour-by-plane again afterwards.
      {"an unknown model by plane", rgbByPlane, {{DCM_PhotometricInterpretation, "CMYK"}},
       "Pixel representation cannot be changed", "True lossless encoder: Error encoding frame"},
      {"fewer frames than announced", rgbByPlane, {{DCM_NumberOfFrames, "3"}}, "Pixel representation cannot be changed",
       "True lossless encoder: Cannot change representation, not enough data"},
      // 2^30 frames of 2^34 bytes: the product wraps to 0 in 64 bits.
      {"frames times frame size beyond 64 bits", grey,
       {{DCM_NumberOfFrames, "1073741824"}, {DCM_Rows, "32768"}, {DCM_Columns, "32768"}, {DCM_SamplesPerPixel, "8"},
        {DCM_BitsAllocated, "16"}},
       "Pixel representation cannot be changed",
       "True lossless encoder: Cannot change representation, not enough data"},
      {"Bits Allocated 32", grey, {{DCM_BitsAllocated, "32"}}, "Illegal parameter",
       "True lossless encoder: Only 8 or 16 bits allocated supported"},
      {"no Rows", grey, {{DCM_Rows, NULL}}, "Tag not found",
       "True lossless encoder: Unable to get relevant attributes from dataset"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string native = dir / "native.dcm";
    ASSERT_TRUE(pxtest::writeImage(native, imageOf(c.image)));
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(native.c_str()).good());
    DcmDataset *ds = file.getDataset();
    for (const auto &[key, value] : c.written) {
      if (value) {
        ASSERT_TRUE(ds->putAndInsertString(key, value).good());
      } else {
        ds->findAndDeleteElement(key);
      }
    }
    const std::string before = stateOf(ds);
    for (E_TransferSyntax xfer : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000}) {
      testing::internal::CaptureStderr();
      const OFCondition result = ds->chooseRepresentation(xfer, NULL);
      const std::string logged = testing::internal::GetCapturedStderr();
      EXPECT_STREQ(result.text(), c.condition);
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
      EXPECT_TRUE(stateOf(ds) == before) << "the data set changed";
      EXPECT_EQ(pxtest::pixelItemsOf(ds, xfer), nullptr);
    }
  }
}

TEST(J2KEncoder, RecordsTheDerivationBehindAnOldDescription) {
  TempDir dir;
  const std::string native = dir / "native.dcm";
  ASSERT_TRUE(pxtest::writeImage(native, imageOf({"", 16, 8, 1, 1, 8, 8, 0, 0, "MONOCHROME2"})));
  const std::string old(1030, 'x');
  struct Case {
    E_TransferSyntax xfer;
    const char *start;
  } cases[] = {
      {EXS_JPEG2000LosslessOnly, "LossLess compression with JPEG 2K, compression ratio "},
      // The codestream is reversible all the same; the words stay.
      {EXS_JPEG2000, "Lossy compression with JPEG 2K , quality factor 90, compression ratio "},
  };
  for (const Case &c : cases) {
    for (const bool withOld : {false, true}) {
      SCOPED_TRACE(std::string(DcmXfer(c.xfer).getXferName()) + (withOld ? ", old description" : ""));
      DcmFileFormat file;
      ASSERT_TRUE(file.loadFile(native.c_str()).good());
      DcmDataset *ds = file.getDataset();
      if (withOld) ds->putAndInsertString(DCM_DerivationDescription, old.c_str());
      ASSERT_TRUE(ds->chooseRepresentation(c.xfer, NULL).good());
      const std::string text = pxtest::stringOf(ds, DCM_DerivationDescription);
      EXPECT_EQ(text.compare(0, strlen(c.start), c.start), 0) << text;
      if (withOld) {
        EXPECT_EQ(text.size(), 1024u);
        EXPECT_EQ(text.substr(1020), "...]");
        EXPECT_NE(text.find(" [xxx"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find('['), std::string::npos) << text;
      }
      DcmItem *code = NULL;
      ASSERT_TRUE(ds->findAndGetSequenceItem(DCM_DerivationCodeSequence, code, 0).good());
      EXPECT_EQ(pxtest::stringOf(code, DCM_CodeValue), "121327");
      EXPECT_EQ(pxtest::stringOf(code, DCM_CodingSchemeDesignator), "DCM");
      EXPECT_EQ(pxtest::stringOf(code, DCM_CodeMeaning), "Full fidelity image");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

// A re-encoding told how the input's codestreams coded their samples codes
// them alike: a 13-bit unsigned codestream under Pixel Representation 1
// stays 13-bit unsigned (the low 13 bits of each stored word), and RGB
// samples of a YBR_RCT input go back through the component transform and
// are called YBR_RCT again. Each output reads back as the coding it was told.
TEST(J2KEncoder, CodesSamplesAsTheInputCoded) {
  struct Case {
    const char *name;
    Fixture image;
    int precision;
    bool isSigned, transform;
    const char *photometric;  // of the output
  } cases[] = {
      {"unsigned13UnderSigned", {"", 24, 16, 1, 1, 16, 13, 1, 0, "MONOCHROME2"}, 13, false, false, "MONOCHROME2"},
      {"rct", {"", 24, 16, 1, 3, 8, 8, 0, 0, "RGB"}, 8, false, true, "YBR_RCT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = imageOf(c.image);
    TempDir dir;
    const std::string native = dir / "native.dcm";
    ASSERT_TRUE(pxtest::writeImage(native, img));
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(native.c_str()).good());
    DcmDataset *ds = file.getDataset();
    J2KSampleCoding coding;
    coding.precision = static_cast<Uint8>(c.precision);
    coding.isSigned = c.isSigned;
    coding.componentTransform = c.transform;
    const OFCondition result = ds->chooseRepresentation(EXS_JPEG2000LosslessOnly, &coding);
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_EQ(pxtest::stringOf(ds, DCM_PhotometricInterpretation), c.photometric);
    const std::string encoded = dir / "encoded.dcm";
    ASSERT_TRUE(file.saveFile(encoded.c_str(), EXS_JPEG2000LosslessOnly).good());

    DcmFileFormat back;
    ASSERT_TRUE(back.loadFile(encoded.c_str()).good());
    J2KSampleCoding read;
    ASSERT_TRUE(j2kSampleCodingOf(back.getDataset(), read));
    EXPECT_EQ(read.precision, c.precision);
    EXPECT_EQ(read.isSigned, c.isSigned);
    EXPECT_EQ(read.componentTransform, c.transform);

    // Decoded, every stored word keeps its low bits of the precision.
    ASSERT_TRUE(back.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, NULL).good());
    EXPECT_EQ(pxtest::stringOf(back.getDataset(), DCM_PhotometricInterpretation), c.transform ? "RGB" : c.photometric);
    Image decoded = img;
    const std::string raw = dir / "decoded.dcm";
    ASSERT_TRUE(back.saveFile(raw.c_str(), EXS_LittleEndianExplicit).good());
    ASSERT_TRUE(pxtest::readImage(raw, decoded));
    const uint32_t mask = (1u << c.precision) - 1;
    for (size_t i = 0; i < img.values.size(); i++)
      ASSERT_EQ(static_cast<uint32_t>(decoded.values[i]) & mask, static_cast<uint32_t>(img.values[i]) & mask)
          << "sample " << i;
  }
}
